#pragma once

#include <sys/types.h>

#include "platform/base/unique_fd.hpp"

namespace platform {

// The child of one run, once started. It is always waited for: by wait() on
// the way to a result, else by the destructor. Neither blocks the loop: a
// fiber waits on the child's pidfd, or without one looks now and then.
// By the destructor's time the pipes are closed, so a child still writing
// gets EPIPE and ends.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  void started(pid_t pid) { pid_ = pid; }

  // Waits until the child has ended and gives its wait status. While it
  // runs, only wait_ready waits, on the child's pidfd, which is opened only
  // then: most children have ended by the time their pipes close. Until it
  // is waited for, the child's pid cannot pass to another process.
  int wait();

 private:
  void open_pidfd();
  int reaped(int status);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

}  // namespace platform
