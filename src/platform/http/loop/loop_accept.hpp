#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/unique_fd.hpp"
#include "platform/http/loop/event_target.hpp"

namespace platform::http {

class Connection;
class EventLoop;
struct ServerCore;

// How one loop takes new connections: from the listening sockets it shares
// with the other loops, or handed over by another loop. While descriptors
// are to spare, a connection this loop accepts may go to the loop that
// serves the fewest (choose_loop); from then on it stays where it is served.
// At the budget, accepting pauses while nothing may be shed yet, so that new
// clients wait in the listening backlog rather than being let in only to be
// closed.
//
// Every member runs on the loop's thread, but adopt and load.
class LoopAccept {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches every listening socket on epoll_fd, for target; throws
  // std::system_error when it cannot.
  LoopAccept(EventLoop& loop, ServerCore& core, int epoll_fd, EventTarget& target);

  // A listening socket is ready: takes one connection.
  void on_ready();
  // From another loop: serves the connection that loop accepted on fd.
  void adopt(int fd, const sockaddr_storage& peer);
  // Serves the connections that other loops handed over (closes them when
  // the loop stops).
  void take_handed();
  // How many connections the loop serves, with those handed to it that it
  // has not taken yet; from any thread.
  std::size_t load() const noexcept { return load_.load(std::memory_order_relaxed); }
  // One of the loop's connections has ended.
  void left() noexcept { load_.fetch_sub(1, std::memory_order_relaxed); }
  // Nothing may be shed yet: the loop accepts no new connection for a short
  // while, and those coming wait in the backlog.
  void wait_for_budget();
  // The loop stops: it leaves the listening sockets for good, and the last
  // loop to do so closes them, so that new clients are refused rather than
  // left waiting.
  void stop();
  // When a pause of accepting ends, for the loop's timer, which calls on_time
  // once it may have.
  Clock::time_point resume_at() const noexcept;
  void on_time(Clock::time_point now);

 private:
  void watch_listener();
  void unwatch_listener();
  // Leaves the listening sockets alone until then.
  void pause(Clock::time_point until);
  // The new connection, or nullptr when it could not be kept.
  Connection* add_connection(int fd, const sockaddr_storage& peer);
  // The loop that is to serve a connection this loop has just accepted.
  EventLoop& chosen_loop();

  EventLoop& loop_;
  ServerCore& core_;
  int epoll_fd_;
  EventTarget& target_;
  std::atomic<std::size_t> load_{0};
  // The loops' loads as the last choice of a loop saw them.
  std::vector<std::size_t> loads_;
  // Connections other loops accepted for this one.
  std::mutex handed_lock_;
  std::vector<std::pair<UniqueFd, sockaddr_storage>> handed_;
  bool paused_ = false;
  Clock::time_point resume_{};
};

}  // namespace platform::http
