#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <system_error>

#include "platform/http/headers.hpp"
#include "platform/http/http_request.hpp"

namespace platform {

// What a body write accepted.
struct WriteResult {
  std::size_t count = 0;
  std::error_code error;
};

// How a handler answers: a header map, one status, then body bytes. The first
// status wins; a body write without one sends 200. The server frames the
// body: a Content-Length set in the header map is honoured, otherwise up to
// 2048 bytes are held back to send a length, and a longer body is chunked
// (HTTP/1.1) or close-delimited (HTTP/1.0).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header map that goes out with the status; changes after the status
  // has been sent have no effect.
  virtual Headers& header() = 0;
  // Sets the status; only the first call counts.
  virtual void write_header(int status) = 0;
  // Appends body bytes.
  virtual WriteResult write(std::string_view bytes) = 0;
  // Appends count bytes of the open file fd from offset, with sendfile(2)
  // where the framing allows it.
  virtual WriteResult send_file(int fd, std::uint64_t offset, std::uint64_t count) = 0;
};

// The service's one request-handler shape.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// Answers with a plain-text error: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status, and text with a line feed.
void write_error(ResponseWriter& w, std::string_view text, int status);

}  // namespace platform
