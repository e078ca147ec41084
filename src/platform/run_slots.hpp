#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

namespace platform {

// A bound on the tool runs of the process at one time. A run past the bound
// waits for a slot, in the order of arrival, through wait_ready: on a light
// thread only that light thread waits, whichever loop frees the slot.
class RunSlots {
 public:
  explicit RunSlots(std::size_t limit) : limit_(limit) {}
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  // Takes a slot, waiting as needed. With client_fd, the socket of the
  // request the run is for, a wait ends without a slot (false) when that
  // peer goes. Throws std::system_error when it cannot wait.
  bool acquire(int client_fd);
  // Gives a slot back; the longest waiter gets it.
  void release() noexcept;
  std::size_t limit() const noexcept { return limit_; }

 private:
  struct Waiter {
    int event_fd = -1;
    bool granted = false;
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
