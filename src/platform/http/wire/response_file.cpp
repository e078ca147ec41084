#include "platform/http/wire/response_stream.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/http/wire/response_parts.hpp"
#include "platform/mime/mime_sniff.hpp"

// The response stream's file bodies: sendfile(2), or read into the reply when
// small.
namespace platform::http {

using namespace response_parts;

// Like sniff, with the file's first bytes as the extra ones.
std::string_view ResponseStream::sniff_file(int fd, std::uint64_t offset, std::uint64_t count) const {
  if (has_type_ || !body_allowed_ || out_.size() >= sniff_length) return sniff({});
  char sample[sniff_length];
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, sniff_length - out_.size()));
  ssize_t n = ::pread(fd, sample, want, static_cast<off_t>(offset));
  return sniff(std::string_view(sample, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// Copies file bytes to the socket: sendfile(2), or reads and writes where the
// file does not allow it.
WriteResult ResponseStream::copy_file(int file, std::uint64_t offset, std::uint64_t count) {
  bool plain = false;
  std::uint64_t sent = stream_.send_file(file, offset, count, write_error_, plain);
  if (write_error_) write_failed_ = true;
  if (plain) {
    std::string buffer(coalesce_size, '\0');
    while (sent < count && !write_failed_) {
      auto step = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, buffer.size()));
      ssize_t n = ::pread(file, buffer.data(), step, static_cast<off_t>(offset + sent));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      iovec iov = {buffer.data(), static_cast<std::size_t>(n)};
      send_pieces(&iov, 1);
      sent += static_cast<std::uint64_t>(n);
    }
  }
  if (write_failed_) return {sent, write_error_};
  if (sent < count) {
    // The file ended early, but the framing promised more bytes.
    write_failed_ = true;
    write_error_ = std::make_error_code(std::errc::io_error);
    return {sent, write_error_};
  }
  return {sent, {}};
}

// Reads a small file piece into the held-back bytes.
WriteResult ResponseStream::hold_file(int fd, std::uint64_t offset, std::uint64_t count) {
  std::size_t at = out_.size();
  auto want = static_cast<std::size_t>(count);
  out_.resize(at + want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, out_.data() + at + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out_.resize(at + got);
  if (got < want) return {got, std::make_error_code(std::errc::io_error)};
  return {got, {}};
}

WriteResult ResponseStream::send_file(int fd, std::uint64_t offset, std::uint64_t count) {
  if (status_ == 0) write_header(200);
  if (!body_allowed_) return {0, std::make_error_code(std::errc::operation_not_permitted)};
  if (write_failed_) return {0, write_error_};
  if (count == 0) return {0, {}};
  switch (framing_) {
    case Framing::pending:
      if (out_.size() + count <= hold_back_size) return hold_file(fd, offset, count);
      choose_open_framing();
      finish_head(sniff_file(fd, offset, count), false, 0);
      if (framing_ == Framing::none) {
        out_.clear();
        flush();
        return {count, {}};
      }
      if (framing_ == Framing::chunked && !out_.empty()) {
        // The held-back bytes go out first, as a chunk of their own.
        char buffer[24];
        out_.insert(0, chunk_size_line(out_.size(), buffer));
        out_.append("\r\n");
      }
      break;
    case Framing::length:
      count = std::min(count, declared_ - written_);
      written_ += count;
      if (head_request_ || count == 0) return {count, {}};
      if (!head_complete_ && head_.size() + out_.size() + count <= inline_file_size) {
        // A small file goes out with the head in one write.
        WriteResult held = hold_file(fd, offset, count);
        if (held.error) {
          write_failed_ = true;
          write_error_ = held.error;
        }
        return held;
      }
      if (!head_complete_) finish_head(sniff_file(fd, offset, count), false, 0);
      break;
    case Framing::none:
      return {count, {}};
    case Framing::chunked:
    case Framing::until_close:
      break;
  }
  if (framing_ == Framing::chunked) {
    char buffer[24];
    out_.append(chunk_size_line(count, buffer));
  }
  // The head and any gathered bytes travel with the file's first bytes.
  flush(MSG_MORE);
  if (write_failed_) return {0, write_error_};
  WriteResult result = copy_file(fd, offset, count);
  if (framing_ == Framing::chunked) out_.append("\r\n");
  return result;
}

}  // namespace platform::http
