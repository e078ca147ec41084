#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Instrumented g++ builds see Beast's optional Content-Length as maybe unset,
// wherever the parser's code is inlined; clang has no such warning.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>

#include "platform/http/http_request.hpp"

namespace platform::http {

// A request head must end within this many bytes of its first byte.
inline constexpr std::size_t head_limit = 1'052'672;

// The server's own answers to requests that never reach the handler, as
// canned_response completes them.
inline constexpr std::string_view reply_400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
inline constexpr std::string_view reply_413 =
    "HTTP/1.1 413 Content Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n413 Content Too Large";
inline constexpr std::string_view reply_431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
inline constexpr std::string_view reply_501 =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n501 Not Implemented";
// To a head still arriving that is closed to free memory for others.
inline constexpr std::string_view reply_503_heads =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nRetry-After: 1\r\nConnection: close\r\n\r\n"
    "503 service unavailable: the server is out of memory for request heads, try again\n";
inline constexpr std::string_view reply_505 =
    "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n505 HTTP Version Not Supported";

// A canned response as it goes out: with a Date field before "Connection:
// close", and without its body when the request line names HEAD.
std::string canned_response(std::string_view reply, std::string_view head);

// Beast's request parser, fed from the connection's buffer. It fills the
// Request as it goes and, for a chunked body, hands the chunk data to the
// sink that the body reader sets.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request);

  int host_fields = 0;
  int transfer_encodings = 0;
  bool chunked_only = false;  // the one Transfer-Encoding is "chunked"
  bool expect_continue = false;
  // Cleared for a head the server will not serve: of its fields only Host
  // is kept, which the checks and the log line need.
  bool keep_fields = true;

  // Where chunk data goes; with discarding set, it is counted and dropped.
  char* sink = nullptr;
  std::size_t sink_size = 0;
  std::size_t sink_used = 0;
  bool discarding = false;
  std::uint64_t discarded = 0;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  Request& request_;
  bool in_trailer_ = false;
};

// The number of empty lines (CR and LF bytes) in front of a request, which
// are skipped.
std::size_t leading_empty_lines(std::string_view bytes) noexcept;

enum class HeadScan { incomplete, complete, too_large };

// Looks for the end of the head that starts bytes. scanned is where the
// search resumes, kept between calls as more bytes arrive; on complete,
// head_size is the head's length with its empty line.
HeadScan scan_head(std::string_view bytes, std::size_t& scanned, std::size_t& head_size) noexcept;

// An upper bound of the heap memory that parsing head, which holds lines
// line feeds, makes a Request hold, with room for lines fields reserved.
std::size_t parsed_size_bound(std::string_view head, std::size_t lines) noexcept;
// The heap memory that a parsed request holds, its fields counted at
// field_slots reserved places.
std::size_t parsed_size(const Request& request, std::size_t field_slots) noexcept;

// Parses a complete head into request through parser and checks it: the
// empty answer for a request the handler may see, else the canned refusal
// to send before closing.
std::string_view read_head(std::string_view head, RequestParser& parser, Request& request);

}  // namespace platform::http
