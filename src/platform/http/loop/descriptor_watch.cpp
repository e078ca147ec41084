/*
 * Polls descriptors for a fiber on its loop's epoll instance, so that the thread need not block.
 * Each one is registered in turn, and the fiber suspends unless one is ready already or
 * registering failed. Events reach on_events, which fills in revents and tells the owner; the
 * registrations are then removed and the results counted.
 */
#include "platform/http/loop/descriptor_watch.hpp"

#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "platform/http/loop/connection.hpp"

namespace platform::http {

namespace {

// One descriptor that a fiber waits for through the loop.
struct Watch final : EventTarget {
  Connection* owner = nullptr;
  pollfd* fd = nullptr;
  bool added = false;
  void on_events(std::uint32_t events) noexcept override {
    // epoll's event bits are poll's on Linux.
    fd->revents = static_cast<short>(fd->revents | (events & 0xffff));
    owner->watch_fired();
  }
};

}  // namespace

int wait_through_loop(int epoll_fd, Connection& owner, std::span<pollfd> fds) {
  std::unique_ptr<Watch[]> watches(new Watch[fds.size()]);
  int ready = 0;
  int failure = 0;
  for (std::size_t i = 0; i < fds.size() && failure == 0; ++i) {
    pollfd& p = fds[i];
    p.revents = 0;
    if (p.fd < 0) continue;
    Watch& w = watches[i];
    w.owner = &owner;
    w.fd = &p;
    epoll_event ev{};
    // Errors and hang-ups need no bit here, as epoll reports them unasked.
    ev.events = static_cast<std::uint32_t>(p.events) & (EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP);
    ev.data.ptr = static_cast<EventTarget*>(&w);
    // A descriptor listed twice fails here with EEXIST, and the call returns -1.
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, p.fd, &ev) == 0) {
      w.added = true;
    } else if (errno == EPERM) {
      // A regular file or the like is always ready, as poll(2) says.
      p.revents = static_cast<short>(p.events & (POLLIN | POLLOUT));
      ++ready;
    } else {
      failure = errno == EBADF ? 0 : errno;
      if (errno == EBADF) {
        p.revents = POLLNVAL;
        ++ready;
      }
    }
  }
  if (failure == 0 && ready == 0) owner.wait_for_watch();
  // epoll holds pointers into watches, so the registrations must go before the array is freed.
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (watches[i].added) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fds[i].fd, nullptr);
  }
  if (failure != 0) {
    // Set only now, since the removals above may change errno.
    errno = failure;
    return -1;
  }
  int count = 0;
  for (const pollfd& p : fds) count += p.revents != 0 ? 1 : 0;
  return count;
}

}  // namespace platform::http
