#include "platform/run_slots.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>

#include "platform/ready_wait.hpp"

namespace platform {

namespace {

std::size_t default_limit() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::max<std::size_t>(4, 2 * static_cast<std::size_t>(std::max(cpus, 1)));
}

// Closes a descriptor when the scope ends.
struct ClosedAtEnd {
  int fd;
  ~ClosedAtEnd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool RunSlots::acquire(int client_fd) {
  std::unique_lock<std::mutex> hold(lock_);
  if (running_ < limit_ && queue_.empty()) {
    ++running_;
    return true;
  }
  Waiter me;
  me.event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (me.event_fd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  ClosedAtEnd event{me.event_fd};
  // A copy of the client's socket, which the loop's own watch of it cannot
  // clash with.
  ClosedAtEnd peer{client_fd >= 0 ? ::fcntl(client_fd, F_DUPFD_CLOEXEC, 0) : -1};
  queue_.push_back(&me);
  for (;;) {
    hold.unlock();
    pollfd fds[2] = {{me.event_fd, POLLIN, 0}, {peer.fd, POLLRDHUP, 0}};
    const int n = wait_ready(std::span(fds, peer.fd >= 0 ? 2 : 1));
    const int error = errno;
    hold.lock();
    if (me.granted) return true;
    // A client that has ended its side or gone gets no run.
    const bool gone = peer.fd >= 0 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (gone || (n < 0 && error != EINTR)) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
      if (gone) return false;
      throw std::system_error(error, std::system_category(), "wait for a tool run");
    }
  }
}

void RunSlots::release() noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  if (queue_.empty()) {
    --running_;
    return;
  }
  // The slot passes to the longest waiter as it is.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(next->event_fd, &one, sizeof one);
}

RunSlots& tool_run_slots() {
  static RunSlots slots(default_limit());
  return slots;
}

}  // namespace platform
