#include "platform/http/wire/response_parts.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/text/text.hpp"

namespace platform::http::response_parts {

// A response field name must be a token; anything else would corrupt the head.
bool valid_field_name(std::string_view name) { return text::is_token(name); }

// Appends "name: value\r\n"; line breaks inside the value become blanks, so
// that no value can start a field or a body of its own.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n");
}

std::size_t read_at(int fd, char* data, std::size_t size, std::uint64_t offset) noexcept {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, data + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace platform::http::response_parts
