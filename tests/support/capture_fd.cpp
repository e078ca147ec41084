/*
 * Puts an unlinked scratch file in place of a descriptor with dup2, then restores the saved
 * duplicate and reads the file back.
 */
#include "support/capture_fd.hpp"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

namespace test_support {

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  char name[] = "/tmp/ca-capture-XXXXXX";
  file_ = ::mkostemp(name, O_CLOEXEC);
  ::unlink(name);
  std::fflush(stdout);
  std::fflush(stderr);
  saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  ::dup2(file_, fd_);
}

CaptureFd::~CaptureFd() {
  text();
  if (file_ >= 0) ::close(file_);
}

std::string CaptureFd::text() {
  if (done_) return text_;
  done_ = true;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  char buf[65536];
  off_t at = 0;
  for (;;) {
    // Writing moved the offset that file_ shares with fd_, so pread reads from its own position,
    // starting at zero.
    ssize_t n = ::pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    text_.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text_;
}

}  // namespace test_support
