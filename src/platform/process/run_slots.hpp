#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "platform/fiber/ready_wait.hpp"

namespace platform {

// A bound on the tool runs of the process at one time. A run past the bound
// waits for a slot, in the order of arrival: on a fiber only that
// fiber waits, parked on its loop, whichever loop frees the slot. A
// waiter holds no descriptor of its own. The waiters have a bound too: past
// it a run is turned away at once rather than queued.
class RunSlots {
 public:
  // How a wait for a slot ended.
  enum class Turn {
    granted,   // the caller holds a slot and gives it back with release()
    gone,      // the client left meanwhile (see client_left); the run never starts
    refused,   // the server needed the waiter's descriptors: try again later
    full,      // as many as the bound wait already, none given up: try again later
    stopping,  // the server stops, so the run will not start: try another time
  };

  // limit runs at once, and waiting_limit waiters for them.
  RunSlots(std::size_t limit, std::size_t waiting_limit) : limit_(limit), waiting_limit_(waiting_limit) {}
  explicit RunSlots(std::size_t limit) : RunSlots(limit, waiting_bound_for(limit)) {}
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  // Takes a slot, waiting as needed. With client_fd, the socket of the
  // request the run is for, a wait ends without a slot when that client
  // leaves: it resets, or it ends its stream with nothing unread behind the
  // request. A client that only half-closed behind more requests still
  // reads, and keeps its place. A slot that comes as the client leaves goes
  // on to the next waiter.
  Turn acquire(int client_fd);
  // Gives a slot back; the longest waiter gets it.
  void release() noexcept;
  // Ends the wait of the waiter that came last with why (Turn::refused, or
  // Turn::stopping during a stop), so that the ones waiting longest keep
  // their place; false when none waits.
  bool refuse_newest(Turn why = Turn::refused) noexcept;
  // The requests queued for a slot now: those a server may turn away with a
  // 503 before anything that has started, as none of them has.
  std::size_t waiting() noexcept;
  std::size_t limit() const noexcept { return limit_; }
  std::size_t waiting_limit() const noexcept { return waiting_limit_; }

  // The slots for a process that may run on that many CPUs: twice as many,
  // at least 4.
  static constexpr std::size_t slots_for(int cpus) noexcept {
    return cpus > 2 ? 2 * static_cast<std::size_t>(cpus) : 4;
  }
  // How many may wait for limit slots: eight rounds of runs. The last in
  // the queue waits for eight runs to end before its own starts; past
  // that, a 503 and a retry a second later serve a client sooner, and a
  // flood holds no more than that many connections and stacks.
  static constexpr std::size_t waiting_bound_for(std::size_t limit) noexcept { return 8 * limit; }

 private:
  struct Waiter {
    Parked parked;
    bool granted = false;
    bool refused = false;
    Turn refusal = Turn::refused;  // what a refused waiter is told
  };

  // Passes a freed slot to the longest waiter, or takes it back; under lock_.
  void pass_on() noexcept;

  std::mutex lock_;
  const std::size_t limit_;
  const std::size_t waiting_limit_;
  std::size_t running_ = 0;
  std::deque<Waiter*> queue_;
};

// The slots of the tool runs of this process, sized by the CPUs it may run
// on (RunSlots::slots_for), and their waiters' bound.
RunSlots& tool_run_slots();

}  // namespace platform
