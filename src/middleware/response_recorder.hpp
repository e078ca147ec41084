#pragma once

#include <cstdint>

#include "platform/http/response_writer.hpp"

namespace middleware {

// The writer each request's layers and handlers answer through. It notes the
// status (0 while none is set; a body written first sets 200) and how many
// body bytes the server's writer took.
class ResponseRecorder final : public platform::ResponseWriter {
 public:
  explicit ResponseRecorder(platform::ResponseWriter& inner) : inner_(inner) {}

  platform::Headers& header() override { return inner_.header(); }
  void write_header(int status) override;
  platform::WriteResult write(std::string_view bytes) override;
  platform::WriteResult send_file(int fd, std::uint64_t offset, std::uint64_t count) override;

  int status() const noexcept { return status_; }
  std::int64_t size() const noexcept { return size_; }
  bool written() const noexcept { return status_ != 0; }

 private:
  platform::ResponseWriter& inner_;
  int status_ = 0;
  std::int64_t size_ = 0;
};

}  // namespace middleware
