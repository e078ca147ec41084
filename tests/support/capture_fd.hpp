#pragma once

#include <unistd.h>

#include <string>

namespace test_support {

// Sends what the process writes to fd (standard output unless told) to a
// scratch file until text() is called or the object dies, so a test can
// read its console lines. Buffered stdio is flushed at both ends, so that
// nothing written before lands in the capture or anything written within
// escapes it.
class CaptureFd {
 public:
  explicit CaptureFd(int fd = STDOUT_FILENO);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  // Restores fd and returns everything written meanwhile; later calls give
  // the same text.
  std::string text();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
  bool done_ = false;
  std::string text_;
};

}  // namespace test_support
