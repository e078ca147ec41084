#pragma once

#include <chrono>

namespace platform::http {

class EventLoop;
struct ServerCore;

// How one loop stops. The first stop signal (read by the first loop only)
// stops the server and gives the requests in progress a grace time to end;
// a second signal, or the end of that time, cuts them and ends the process.
// A stopping loop accepts nothing more, closes its idle connections, and
// does not wait for what would never end in time: requests still waiting for
// a tool slot, and peers that make no progress.
//
// Every member runs on the loop's thread.
class LoopStop {
 public:
  using Clock = std::chrono::steady_clock;

  LoopStop(EventLoop& loop, ServerCore& core) noexcept : loop_(loop), core_(core) {}

  bool started() const noexcept { return started_; }
  // The server stops: the loop accepts no more, its idle connections close,
  // and the busy ones end after their requests.
  void start();
  // A stop signal is ready on the server's signalfd.
  void on_signal();
  // The earliest of the stop's deadlines, for the loop's timer, which calls
  // on_time once one may have passed.
  Clock::time_point next_deadline() const noexcept;
  void on_time(Clock::time_point now);

 private:
  void drain_stalled();
  [[noreturn]] void cut_and_exit();

  EventLoop& loop_;
  ServerCore& core_;
  bool started_ = false;
  // After a stop signal, when the requests still in progress are cut.
  Clock::time_point grace_end_ = Clock::time_point::max();
  // While stopping: when the requests in progress are next looked at for
  // peers that make no progress.
  Clock::time_point drain_check_ = Clock::time_point::max();
};

}  // namespace platform::http
