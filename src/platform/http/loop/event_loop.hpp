#pragma once

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "platform/base/console.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/fiber/fiber.hpp"
#include "platform/fiber/ready_wait.hpp"
#include "platform/http/loop/loop_shedding.hpp"
#include "platform/http/shedding/room_policy.hpp"
#include "platform/http/shedding/shed_order.hpp"
#include "platform/http/wire/stream.hpp"

namespace platform::http {

class Connection;
struct ServerCore;

// Whatever an event loop watches a descriptor for.
class EventTarget {
 public:
  virtual void on_events(std::uint32_t events) noexcept = 0;

 protected:
  ~EventTarget() = default;
};

// One thread's edge-triggered epoll loop. Its connections stay on it for
// their whole life; each request runs as a fiber that the loop resumes when
// what it waits for is ready. Events of one batch only mark what is ready;
// the connections run after the whole batch is in, and the ones that closed
// are freed after that.
class EventLoop final : public ReadyWaiter {
 public:
  using Clock = std::chrono::steady_clock;

  // The loop's bookkeeping of one of its connections. The connection holds
  // it; only the loop reads or changes what is in it.
  class Membership {
    friend class EventLoop;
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
  void wait_for_room();
  StackPool& stacks() noexcept { return stacks_; }
  BufferPool& buffers() noexcept { return buffers_; }
  bool stopping() const noexcept { return stopping_; }

  // For connections: runs c after the current batch of events.
  void schedule(Connection& c);
  // Frees c after the current batch; its descriptor closes with it.
  void retire(Connection& c);
  // Closes c when the peer ends or after the linger time, whichever first.
  void linger(Connection& c);
  // Which of this loop's connections may be shed, and in which order.
  ShedOrder& order() noexcept;
  // From another loop: lets p go once this loop has done the shed requests
  // that came before it.
  void unpark_after_sheds(Parked& p);
  // Runs c again once the console has written the entries of this batch.
  void after_console(Connection& c);
  // How many connections the loop serves, with those handed to it that it
  // has not taken yet; from any thread.
  std::size_t load() const noexcept { return load_.load(std::memory_order_relaxed); }
  // From another loop: serves the connection that loop accepted on fd.
  void adopt(int fd, const sockaddr_storage& peer);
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
  // The next batch of events into events (room for batch_size); worked
  // says whether the last look found any.
  int next_events(epoll_event* events, bool worked);
  // Whether the first answer that waits for its log line to be written may
  // go on; with tell, the console wakes the loop once it may.
  bool console_caught_up(bool tell);

  // The loop's own descriptors, told apart by their target.
  struct OwnTarget final : EventTarget {
    EventLoop* loop = nullptr;
    void (EventLoop::*handle)() = nullptr;
    void on_events(std::uint32_t) noexcept override { (loop->*handle)(); }
  };

  void on_accept();
  void on_wake();
  void on_timer();
  void on_signal();
  [[noreturn]] void cut_and_exit();
  void start_stopping();
  void drain_stalled();
  void arm_timer();
  // Starts and ends the watch of every listening socket.
  void watch_listener();
  void unwatch_listener();
  // Leaves the listening sockets alone until then.
  void pause_accepting(Clock::time_point until);
  // The new connection, or nullptr when it could not be kept.
  Connection* add_connection(int fd, const sockaddr_storage& peer);
  void take_mailbox();
  // The loop that is to serve a connection this loop has just accepted.
  EventLoop& chosen_loop();
  void take_handed(std::vector<std::pair<UniqueFd, sockaddr_storage>>& handed);
  void run_queue();
  void close_heads_to_shed();
  void free_retired();

  ServerCore& core_;
  std::size_t index_;
  UniqueFd epoll_fd_;
  UniqueFd wake_fd_;
  UniqueFd timer_fd_;
  LoopShedding shedding_;
  OwnTarget listener_target_;
  OwnTarget wake_target_;
  OwnTarget timer_target_;
  OwnTarget signal_target_;
  StackPool stacks_;
  BufferPool buffers_;

  std::list<Connection*> connections_;
  std::list<Connection*> lingering_;  // oldest first
  std::vector<Connection*> queue_;
  std::vector<Connection*> retired_;
  // Answers that wait for their log lines: first to be handed to the
  // console, then, each with the position its batch's entries end at, to
  // be written; oldest first.
  std::vector<Connection*> console_waiters_;
  std::deque<std::pair<std::uint64_t, Connection*>> written_waiters_;
  console::OutputBatch* output_ = nullptr;
  std::vector<Connection*> yielded_;  // run again after the next look
  // Fibers of this loop in wait(), waiting for descriptors of their own.
  std::size_t waiting_ = 0;
  Connection* running_ = nullptr;
  // Fibers of this loop let go by other threads, and fibers
  // of other loops to let go once this loop has done their shed requests.
  std::mutex mailbox_lock_;
  std::vector<Parked*> mailbox_;
  std::vector<Parked*> after_sheds_;
  // Connections other loops accepted for this one.
  std::vector<std::pair<UniqueFd, sockaddr_storage>> handed_;
  std::atomic<std::size_t> load_{0};
  // The loops' loads as the last choice of a loop saw them.
  std::vector<std::size_t> loads_;
  // Fibers that sleep, by when they wake.
  std::multimap<Clock::time_point, Parked*> sleepers_;
  bool stopping_ = false;
  bool accept_paused_ = false;
  Clock::time_point accept_resume_{};
  // After a stop signal, when the requests still in progress are cut.
  Clock::time_point grace_end_ = Clock::time_point::max();
  // While stopping: when the requests in progress are next looked at for
  // peers that make no progress.
  Clock::time_point drain_check_ = Clock::time_point::max();
};

}  // namespace platform::http
