#include "platform/fiber/ready_wait.hpp"

#include <cerrno>
#include <thread>

namespace platform {

namespace {

thread_local ReadyWaiter* thread_waiter = nullptr;

// How often a plain thread that waits for both a release and a hang-up looks
// at the socket: such a thread has no loop to tell it.
constexpr int hangup_look_ms = 20;

}  // namespace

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
}

void park(Parked& p) noexcept {
  if (p.home != nullptr) {
    p.home->park(p);
    return;
  }
  while (!p.released.load(std::memory_order_acquire)) {
    if (p.hangup_fd < 0) {
      p.released.wait(false, std::memory_order_acquire);
      continue;
    }
    // No events asked for: poll(2) reports only a hang-up or an error.
    pollfd watched{p.hangup_fd, 0, 0};
    if (::poll(&watched, 1, hangup_look_ms) > 0 && (watched.revents & (POLLHUP | POLLERR)) != 0) {
      p.hung_up = true;
      return;
    }
  }
}

void unpark(Parked& p) noexcept {
  if (p.home != nullptr) {
    p.home->unpark(p);
    return;
  }
  p.released.store(true, std::memory_order_release);
  p.released.notify_one();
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
