#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>

#include "platform/base/unique_fd.hpp"
#include "platform/fiber/ready_wait.hpp"

namespace platform::http {

class Connection;
class EventLoop;

// One loop's deadlines, on one timerfd: lingering connections, fibers that
// sleep, and what the loop's accepting (the end of a pause) and its stop (the
// end of the grace time, the next look for stalled peers) are waiting for.
// Armed for the earliest of them only; with none it stays disarmed, so an
// idle loop is never woken.
//
// Every member runs on the loop's thread.
class LoopTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws std::system_error when the timerfd cannot be made.
  explicit LoopTimer(EventLoop& loop);

  int fd() const noexcept { return fd_.get(); }
  // Closes c when the peer ends or after the linger time, whichever first.
  void linger(Connection& c);
  // c closes: it lingers no more.
  void forget(Connection& c) noexcept;
  // Lets the parked fiber p go at until.
  void wake_at(Clock::time_point until, Parked& p);
  // Sets the timer to the earliest deadline.
  void arm() noexcept;
  // The timer fired: does what is due.
  void on_fired();

 private:
  EventLoop& loop_;
  UniqueFd fd_;
  std::list<Connection*> lingering_;  // oldest first
  // Fibers that sleep, by when they wake.
  std::multimap<Clock::time_point, Parked*> sleepers_;
};

}  // namespace platform::http
