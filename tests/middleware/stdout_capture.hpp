#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace middleware_test {

// Sends standard output (or the descriptor given) to a scratch file from
// construction until finish(), which puts the real one back and returns
// what was written.
class StdoutCapture {
 public:
  explicit StdoutCapture(int fd = STDOUT_FILENO) : file_(std::tmpfile()), fd_(fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_ = ::dup(fd_);
    if (file_ != nullptr) ::dup2(::fileno(file_), fd_);
  }
  ~StdoutCapture() {
    finish();
    if (file_ != nullptr) std::fclose(file_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string finish() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      std::fflush(stderr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    std::string text;
    if (file_ == nullptr) return text;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

 private:
  std::FILE* file_;
  int fd_;
  int saved_ = -1;
};

}  // namespace middleware_test
