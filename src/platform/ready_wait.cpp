/*
 * Sends each wait to the waiter installed for the calling thread, or to a blocking poll when there
 * is none.
 */
#include "platform/ready_wait.hpp"

#include <cerrno>

namespace platform {

namespace {
thread_local ReadyWaiter* thread_waiter = nullptr;
}  // namespace

int wait_ready(std::span<pollfd> fds) {
  if (thread_waiter != nullptr) return thread_waiter->wait(fds);
  for (;;) {
    int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1);
    // With no time limit, an interrupted poll restarts unchanged.
    if (n >= 0 || errno != EINTR) return n;
  }
}

void yield_to_loop() {
  if (thread_waiter != nullptr) thread_waiter->yield();
}

void set_thread_ready_waiter(ReadyWaiter* waiter) { thread_waiter = waiter; }

}  // namespace platform
