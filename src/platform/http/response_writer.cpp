#include "platform/http/response_writer.hpp"

#include <string>

namespace platform {

void write_error(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.header();
  // A length or encoding set for another body would no longer be true.
  h.erase("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  w.write(body);
}

}  // namespace platform
