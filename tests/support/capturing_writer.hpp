#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/response_writer.hpp"

namespace test_support {

// A response writer that keeps everything in memory, for testing layers and
// handlers without a server. send_file reads the file's bytes into the body.
// It needs no test framework, so the fuzz targets use it too.
class CapturingWriter final : public platform::ResponseWriter {
 public:
  platform::Headers& header() override { return headers; }
  void write_header(int code) override {
    ++status_calls;
    if (status != 0) return;
    status = code;
    sent = headers;
  }
  platform::WriteResult write(std::string_view bytes) override {
    if (status == 0) write_header(200);
    body.append(bytes);
    return {bytes.size(), {}};
  }
  platform::WriteResult send_file(int fd, std::uint64_t offset, std::uint64_t count) override {
    if (status == 0) write_header(200);
    used_send_file = true;
    std::string buf(static_cast<std::size_t>(count), '\0');
    std::size_t got = 0;
    while (got < count) {
      ssize_t n = ::pread(fd, buf.data() + got, count - got, static_cast<off_t>(offset + got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    body.append(buf, 0, got);
    return {got, {}};
  }

  int status = 0;  // the first status given; 0 if none
  int status_calls = 0;
  platform::Headers headers;  // the live map, as header() returns it
  platform::Headers sent;     // the map as it stood when the status was set
  std::string body;
  bool used_send_file = false;
};

}  // namespace test_support
