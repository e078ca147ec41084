#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace test_support {

// Lowers this process's soft limit of open files to at most limit and opens
// the null device until no descriptor is left; gives both back when it goes.
class NoDescriptorsLeft {
 public:
  explicit NoDescriptorsLeft(rlim_t limit = 128) {
    lowered_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    if (!lowered_) return;
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, limit);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    error_ = errno;
  }
  ~NoDescriptorsLeft() { give_back(); }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

  // Whether the limit was lowered, and the error of the open that failed.
  bool lowered() const { return lowered_; }
  int error() const { return error_; }

  // Closes one of the descriptors held, for one open more.
  void free_one() {
    if (held_.empty()) return;
    ::close(held_.back());
    held_.pop_back();
  }

  // Closes every descriptor held and puts the limit back; true when it was.
  bool give_back() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    if (!lowered_) return true;
    lowered_ = false;
    return ::setrlimit(RLIMIT_NOFILE, &saved_) == 0;
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  int error_ = 0;
  std::vector<int> held_;
};

}  // namespace test_support
