#pragma once

#include <poll.h>

#include <span>

namespace platform {

// What an event loop offers to code that runs on one of its light threads:
// a way to wait for descriptors without holding up the loop's other work.
class ReadyWaiter {
 public:
  virtual ~ReadyWaiter() = default;
  // Behaves as poll(2) with no time limit: suspends the caller until at least
  // one descriptor is ready for what its events ask, fills in every revents
  // and returns how many are ready, or -1 with errno set.
  virtual int wait(std::span<pollfd> fds) = 0;
  // Suspends the caller until the loop has looked at its descriptors once
  // more and served what was ready, so that long work on a light thread
  // does not hold up the loop's other connections. A waiter with nothing
  // else to run returns at once.
  virtual void yield() {}
};

// Waits as ReadyWaiter::wait does. On a thread whose event loop has installed
// a waiter only the calling light thread waits; elsewhere the calling thread
// blocks in poll(2). The descriptors should be non-blocking, so that a spurious
// wake-up costs one EAGAIN and not a stalled loop.
int wait_ready(std::span<pollfd> fds);

// Lets the calling light thread's loop serve its other work before it goes
// on, as ReadyWaiter::yield does; does nothing on a thread without a waiter,
// which has no one else to let run.
void yield_to_loop();

// Installs waiter for the calling thread (nullptr removes it). An event loop
// calls this on its own thread before it runs any light thread.
void set_thread_ready_waiter(ReadyWaiter* waiter);

}  // namespace platform
