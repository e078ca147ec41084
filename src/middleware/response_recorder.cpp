/*
 * Forwards each call to the wrapped writer and keeps the status and byte count in step.
 */
#include "middleware/response_recorder.hpp"

namespace middleware {

void ResponseRecorder::write_header(int status) {
  // A repeated call replaces the recorded status and is still forwarded.
  status_ = status;
  inner_.write_header(status);
}

platform::WriteResult ResponseRecorder::write(std::string_view bytes) {
  // Recorded before the body, so written() holds even if no byte is accepted.
  if (status_ == 0) write_header(200);
  platform::WriteResult result = inner_.write(bytes);
  size_ += static_cast<std::int64_t>(result.count);
  return result;
}

platform::WriteResult ResponseRecorder::send_file(int fd, std::uint64_t offset, std::uint64_t count) {
  if (status_ == 0) write_header(200);
  platform::WriteResult result = inner_.send_file(fd, offset, count);
  size_ += static_cast<std::int64_t>(result.count);
  return result;
}

}  // namespace middleware
