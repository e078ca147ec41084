#pragma once

#include <poll.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <span>
#include <vector>

#include "platform/base/unique_fd.hpp"
#include "platform/fiber/fiber.hpp"
#include "platform/fiber/ready_wait.hpp"
#include "platform/http/loop/event_target.hpp"
#include "platform/http/loop/loop_accept.hpp"
#include "platform/http/loop/loop_console.hpp"
#include "platform/http/loop/loop_shedding.hpp"
#include "platform/http/loop/loop_stop.hpp"
#include "platform/http/loop/loop_timer.hpp"
#include "platform/http/shedding/shed_order.hpp"
#include "platform/http/wire/stream.hpp"

namespace platform::http {

class Connection;
struct ServerCore;

// One thread's edge-triggered epoll loop. Its connections stay on it for
// their whole life; each request runs as a fiber that the loop resumes when
// what it waits for is ready. Events of one batch only mark what is ready;
// the connections run after the whole batch is in, and the ones that closed
// are freed after that. Its parts, each in a file of its own, take new
// connections (LoopAccept), keep its deadlines (LoopTimer), stop it
// (LoopStop), hand its log lines to the console (LoopConsole) and shed for
// the server (LoopShedding).
class EventLoop final : public ReadyWaiter {
 public:
  using Clock = std::chrono::steady_clock;

  // The loop's bookkeeping of one of its connections. The connection holds
  // it; only the loop and its parts read or change what is in it.
  class Membership {
    friend class EventLoop;
    friend class LoopConsole;
    friend class LoopTimer;
    bool queued = false;
    bool retired = false;
    bool in_linger = false;
    std::list<Connection*>::iterator place;
    std::list<Connection*>::iterator linger_place;
    Clock::time_point linger_deadline;
  };

  // index: the loop's place among the server's loops. Throws
  // std::system_error when the loop's descriptors cannot be made.
  EventLoop(ServerCore& core, std::size_t index);
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs on the calling thread until the server stops and every connection
  // of this loop has ended.
  void run() noexcept;
  // Makes the loop look at the server's stop flag; from any thread.
  void wake() noexcept;

  ServerCore& core() noexcept { return core_; }
  std::size_t index() const noexcept { return index_; }
  // Nothing may be shed yet: this loop accepts no new connection for a
  // short while, and those coming wait in the backlog.
  void wait_for_budget() { accept_.wait_for_budget(); }
  StackPool& stacks() noexcept { return stacks_; }
  BufferPool& buffers() noexcept { return buffers_; }
  bool stopping() const noexcept { return stop_.started(); }
  // Where the loop's fibers ask to wait for their log lines.
  ConsoleHandoff& console() noexcept { return console_; }

  // For connections: runs c after the current batch of events.
  void schedule(Connection& c);
  // Frees c after the current batch; its descriptor closes with it.
  void retire(Connection& c);
  // Closes c when the peer ends or after the linger time, whichever first.
  void linger(Connection& c) { timer_.linger(c); }
  // Which of this loop's connections may be shed, and in which order.
  ShedOrder& order() noexcept;
  // From another loop: lets p go once this loop has done the shed requests
  // that came before it.
  void unpark_after_sheds(Parked& p);
  // The connection whose fiber runs now, or nullptr.
  Connection* running() const noexcept { return running_; }
  void set_running(Connection* c) noexcept { running_ = c; }

  // ReadyWaiter: the running fiber waits; the loop serves the rest.
  int wait(std::span<pollfd> fds) override;
  // ReadyWaiter: the running fiber goes on after the next look at
  // the loop's descriptors; off a fiber it returns at once.
  void yield() override;
  // ReadyWaiter: sheds for a request that found no descriptor left, and
  // counts the descriptors requests hold; see LoopShedding.
  bool shed_for_descriptor() override { return shedding_.shed_for_descriptor(); }
  void hold_descriptor(bool held) noexcept override { shedding_.hold_descriptor(held); }
  void prepare(Parked& p) noexcept override;
  void park(Parked& p) noexcept override;
  void unpark(Parked& p) noexcept override;
  void sleep_for(std::chrono::milliseconds time) noexcept override;

 private:
  friend class LoopAccept;
  friend class LoopStop;
  friend class LoopTimer;

  // The loop's own descriptors, told apart by what handles them. One type
  // for all: under the sanitizers, the first virtual call to a new type
  // needs a descriptor, which an accept that fails for want of one lacks.
  struct OwnTarget final : EventTarget {
    OwnTarget(EventLoop& l, void (*h)(EventLoop& loop)) noexcept : loop(l), handle(h) {}
    EventLoop& loop;
    void (*handle)(EventLoop& loop);
    void on_events(std::uint32_t) noexcept override { handle(loop); }
  };

  // The next batch of events into events (space for batch_size); worked
  // says whether the last look found any.
  int next_events(epoll_event* events, bool worked);
  void on_wake();
  // Watches c's socket and counts it among the loop's connections; false
  // when it cannot.
  bool enter(Connection& c);
  void take_mailbox();
  void run_queue();
  void close_heads_to_shed();
  void free_retired();

  ServerCore& core_;
  std::size_t index_;
  UniqueFd epoll_fd_;
  UniqueFd wake_fd_;
  OwnTarget listener_target_;
  OwnTarget wake_target_;
  OwnTarget timer_target_;
  OwnTarget signal_target_;
  LoopShedding shedding_;
  LoopTimer timer_;
  LoopStop stop_;
  LoopConsole console_;
  StackPool stacks_;
  BufferPool buffers_;

  std::list<Connection*> connections_;
  std::vector<Connection*> queue_;
  std::vector<Connection*> retired_;
  std::vector<Connection*> yielded_;  // run again after the next look
  // Fibers of this loop in wait(), waiting for descriptors of their own.
  std::size_t waiting_ = 0;
  Connection* running_ = nullptr;
  // Fibers of this loop let go by other threads, and fibers
  // of other loops to let go once this loop has done their shed requests.
  std::mutex mailbox_lock_;
  std::vector<Parked*> mailbox_;
  std::vector<Parked*> after_sheds_;
  // Last, as it watches the listening sockets once made.
  LoopAccept accept_;
};

}  // namespace platform::http
