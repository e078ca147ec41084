#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "platform/fiber/ready_wait.hpp"

namespace platform {

// A bound on the tool runs of the process at one time. A run past the bound
// waits for a slot, in the order of arrival: on a fiber only that
// fiber waits, parked on its loop, whichever loop frees the slot. A
// waiter holds no descriptor of its own.
class RunSlots {
 public:
  // How a wait for a slot ended.
  enum class Turn {
    granted,  // the caller holds a slot and gives it back with release()
    gone,     // the client hung up or reset its connection meanwhile
    refused,  // the server needed the waiter's descriptors: try again later
  };

  explicit RunSlots(std::size_t limit) : limit_(limit) {}
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  // Takes a slot, waiting as needed. With client_fd, the socket of the
  // request the run is for, a wait ends without a slot when that peer hangs
  // up or resets; a half-close does not end it, as that peer still reads.
  Turn acquire(int client_fd);
  // Gives a slot back; the longest waiter gets it.
  void release() noexcept;
  // Ends the wait of the waiter that came last with Turn::refused, so that
  // the ones waiting longest keep their place; false when none waits.
  bool refuse_newest() noexcept;
  std::size_t waiting() noexcept;
  std::size_t limit() const noexcept { return limit_; }

 private:
  struct Waiter {
    Parked parked;
    bool granted = false;
    bool refused = false;
  };

  std::mutex lock_;
  const std::size_t limit_;
  std::size_t running_ = 0;
  std::deque<Waiter*> queue_;
};

// The slots of the tool runs of this process: twice the CPUs it may run on,
// at least 4.
RunSlots& tool_run_slots();

}  // namespace platform
