#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/http/http_request.hpp"
#include "platform/http/response_writer.hpp"
#include "platform/http/wire/stream.hpp"

namespace platform::http {

class RequestBody;

// The response to one request as the handler writes it: the status line and
// fields, then the body framed by the server. A Content-Length set by the
// handler is honoured; otherwise up to 2048 bytes are held back to send a
// length, and a longer body goes chunked (HTTP/1.1) or until the close
// (HTTP/1.0). Without a Content-Type the type is sniffed from the first bytes.
class ResponseStream final : public ResponseWriter {
 public:
  ResponseStream(Stream& stream, const Request& request);

  Headers& header() override { return headers_; }
  void write_header(int status) override;
  WriteResult write(std::string_view bytes) override;
  WriteResult send_file(int fd, std::uint64_t offset, std::uint64_t count) override;

  // Completes the response after the handler, settling the unread body.
  void finish(RequestBody& body);
  // Sends a canned response of the server's own and ends persistence.
  void send_canned(std::string_view bytes);

  // Read by the request body; it may also force a close.
  const bool& head_sent() const noexcept { return head_sent_; }
  bool& close_after() noexcept { return close_after_; }
  bool failed() const noexcept { return write_failed_; }

 private:
  // How the response body is delimited on the wire.
  enum class Framing {
    pending,      // held back; the length is not known yet
    length,       // Content-Length
    chunked,      // Transfer-Encoding: chunked
    until_close,  // the connection's close ends it
    none,         // no body goes out (HEAD, 1xx, 204, 304)
  };

  void commit();
  void finish_head(std::string_view sniffed, bool add_length, std::uint64_t length);
  std::string_view sniff(std::string_view extra) const;
  std::string_view sniff_file(int fd, std::uint64_t offset, std::uint64_t count) const;
  void choose_open_framing();
  WriteResult spill(std::string_view bytes);
  WriteResult hold_file(int fd, std::uint64_t offset, std::uint64_t count);
  void emit(std::string_view bytes);
  void emit_chunk(std::string_view bytes);
  void flush(int flags = 0);
  void send_pieces(iovec* iov, int count, int flags = 0);
  WriteResult copy_file(int fd, std::uint64_t offset, std::uint64_t count);

  Stream& stream_;
  const int version_;
  Headers headers_;
  int status_ = 0;
  Framing framing_ = Framing::pending;
  bool head_request_ = false;
  bool body_allowed_ = true;
  bool has_type_ = false;
  bool has_date_ = false;
  bool head_complete_ = false;  // every field is in head_
  bool head_sent_ = false;
  bool close_after_ = false;
  bool write_failed_ = false;
  std::error_code write_error_;
  std::uint64_t declared_ = 0;  // an explicit Content-Length
  std::uint64_t written_ = 0;   // body bytes accepted under it
  std::string head_;            // the response head until it goes out
  std::string out_;             // held-back or gathered body bytes
};

}  // namespace platform::http
