#include "platform/fiber/ready_wait.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace platform {

template <>
const bool FiberCellClaim<ClientSocket::fiber_cell>::taken = true;

namespace {

thread_local ReadyWaiter* thread_waiter = nullptr;

// The descriptor through which a plain thread that watches a socket while it
// waits is told of its release, made on the first such wait and kept while
// the thread lives.
class ThreadWake {
 public:
  ThreadWake() = default;
  ~ThreadWake() {
    if (fd_ >= 0) ::close(fd_);
  }
  ThreadWake(const ThreadWake&) = delete;
  ThreadWake& operator=(const ThreadWake&) = delete;

  // -1 when none could be made.
  int fd() noexcept {
    if (fd_ < 0) fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_;
  }
  void drain() const noexcept {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
  }

 private:
  int fd_ = -1;
};

thread_local ThreadWake thread_wake;

// A plain thread's wait for both its release and its client leaving. poll(2)
// reports the socket's end of stream (POLLRDHUP) and its reset (POLLHUP,
// POLLERR) as they come, and the eventfd the release.
void park_watching(Parked& p) noexcept {
  // An end of stream behind bytes still unread does not end the wait; it
  // stays reported, so from then on only a reset is watched for.
  short watched = POLLRDHUP;
  bool look = true;
  while (!p.released.load(std::memory_order_acquire)) {
    if (look && client_left(p.hangup_fd)) {
      p.hung_up = true;
      return;
    }
    pollfd fds[2] = {{p.hangup_fd, watched, 0}, {p.wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) thread_wake.drain();
    look = (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
      p.hung_up = true;
      return;
    }
    if (look) watched = 0;
  }
}

}  // namespace

bool client_left(int fd) noexcept {
  char byte = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return n == 0;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

int wait_ready(std::span<pollfd> fds) {
  if (thread_waiter != nullptr) return thread_waiter->wait(fds);
  for (;;) {
    int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1);
    if (n >= 0 || errno != EINTR) return n;
  }
}

void yield_to_loop() {
  if (thread_waiter != nullptr) thread_waiter->yield();
}

bool shed_for_descriptor() { return thread_waiter != nullptr && thread_waiter->shed_for_descriptor(); }

void hold_descriptor(bool held) noexcept {
  if (thread_waiter != nullptr) thread_waiter->hold_descriptor(held);
}

void prepare_park(Parked& p) noexcept {
  p.home = thread_waiter;
  if (p.home != nullptr) p.home->prepare(p);
  // A thread without a descriptor to be woken through waits for its release
  // alone: its client leaving goes unseen, but the release comes.
  if (p.home == nullptr && p.hangup_fd >= 0) p.wake_fd = thread_wake.fd();
}

void park(Parked& p) noexcept {
  if (p.home != nullptr) {
    p.home->park(p);
    return;
  }
  if (p.hangup_fd >= 0 && p.wake_fd >= 0) {
    park_watching(p);
    return;
  }
  while (!p.released.load(std::memory_order_acquire)) p.released.wait(false, std::memory_order_acquire);
}

void unpark(Parked& p) noexcept {
  if (p.home != nullptr) {
    p.home->unpark(p);
    return;
  }
  p.released.store(true, std::memory_order_release);
  p.released.notify_one();
  if (p.wake_fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(p.wake_fd, &one, sizeof one);
  }
}

void ReadyWaiter::sleep_for(std::chrono::milliseconds time) noexcept { std::this_thread::sleep_for(time); }

void sleep_for(std::chrono::milliseconds time) noexcept {
  if (thread_waiter != nullptr) {
    thread_waiter->sleep_for(time);
  } else {
    std::this_thread::sleep_for(time);
  }
}

void set_thread_ready_waiter(ReadyWaiter* waiter) { thread_waiter = waiter; }

}  // namespace platform
