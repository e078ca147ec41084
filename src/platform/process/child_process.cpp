#include "platform/process/child_process.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <span>

#include "platform/base/sys_error.hpp"
#include "platform/fiber/ready_wait.hpp"
#include "platform/process/descriptor_shedding.hpp"
#include "platform/process/process_runner.hpp"

namespace platform {

namespace {

// How long a child without a pidfd is left between two looks with WNOHANG.
constexpr std::chrono::milliseconds reap_interval{10};

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  try {
    wait();
    return;
  } catch (...) {
    // A wait that failed on the way: the child is looked at below. One
    // that wait() gave up is no child of this process any more.
  }
  while (pid_ > 0) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_ || (got < 0 && errno != EINTR)) {
      reaped(status);
      return;
    }
    sleep_for(reap_interval);
  }
}

int ChildProcess::wait() {
  bool pidfd_tried = false;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) return reaped(status);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      pid_ = -1;
      throw ProcessError("wait: " + sys_error_text(err));
    }
    if (pidfd_.get() < 0 && !pidfd_tried) {
      pidfd_tried = true;
      open_pidfd();
    }
    if (pidfd_.get() < 0) {
      // Without a pidfd (an old kernel, no descriptor left even after
      // shedding) the child is looked at again a little later.
      sleep_for(reap_interval);
      continue;
    }
    pollfd ended{pidfd_.get(), POLLIN, 0};
    if (wait_ready(std::span(&ended, 1)) < 0 && errno != EINTR) pidfd_.reset();
  }
}

// Called through syscall(2): Debian 12's <sys/pidfd.h> declares
// pidfd_open without C linkage.
void ChildProcess::open_pidfd() {
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (pidfd_.get() < 0 && shed_after(errno)) {
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
}

int ChildProcess::reaped(int status) {
  pid_ = -1;
  pidfd_.reset();
  return status;
}

}  // namespace platform
