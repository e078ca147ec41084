#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::console {

// The bytes on their way to one output descriptor (standard output or
// error), in the order they were put. A put never waits: the caller writes
// at once when nothing is queued and the descriptor takes the bytes without
// blocking; whatever it does not take waits here for the queue's writer
// thread, the only one that ever waits for the descriptor. That thread
// starts the first time it is needed, so a process whose readers keep up
// never has it. Each put is taken
// whole and never mixed with another, so whole lines stay whole.
class ConsoleQueue {
 public:
  // Told once, from any thread and with the queue's lock held, when a put
  // that found the queue at its bound may be tried again. It must not use
  // the queue.
  struct Waiter {
    void (*room)(void* owner) noexcept = nullptr;
    void* owner = nullptr;
    bool registered = false;
  };

  // bound: the bytes that may wait before puts that respect it are refused.
  // stalled(owner) is called on the writer thread when the descriptor has
  // taken nothing for stall_after while bytes wait, once per stall; a stall
  // ends when the queue is empty.
  ConsoleQueue(int fd, std::size_t bound, std::chrono::milliseconds stall_after = std::chrono::seconds{5},
               void (*stalled)(void* owner) = nullptr, void* stall_owner = nullptr);
  // Stops the writer; what is still queued is dropped.
  ~ConsoleQueue();
  ConsoleQueue(const ConsoleQueue&) = delete;
  ConsoleQueue& operator=(const ConsoleQueue&) = delete;

  // Takes text, writing it now when it can. With over_bound false a queue
  // holding bound bytes or more refuses it: false, and waiter (when given)
  // is told once there is room. Otherwise true; the queue may then pass its
  // bound by the size of text.
  bool put(std::string_view text, bool over_bound, Waiter* waiter = nullptr);
  // Forgets waiter, so that it is not told any more.
  void cancel(Waiter& waiter);
  // Waits until every byte put is written, or until the descriptor has taken
  // nothing for patience; true when all is written.
  bool finish(std::chrono::milliseconds patience);
  // Bytes put and not written yet.
  std::size_t queued() const;

 private:
  // How the descriptor is written, learnt at the first write that needs it.
  enum class Mode { nowait, plain, blocking };
  struct Attempt {
    std::size_t written = 0;
    bool blocked = false;  // the descriptor takes no more now
    bool failed = false;   // it takes nothing any more; the rest is dropped
  };

  Attempt attempt(std::string_view text);
  void write_out(std::string_view text);
  enum class Readiness { writable, quiet, stopping };
  Readiness wait_writable(std::chrono::steady_clock::time_point quiet_at);
  void written(std::size_t n);
  void tell_waiters_locked();
  void wake_writer_locked();
  void take_over_locked(std::unique_lock<std::mutex>& hold);
  Attempt write_unlocked(std::unique_lock<std::mutex>& hold, std::string_view text);
  void run_writer();

  const int fd_;
  const std::size_t bound_;
  const std::chrono::milliseconds stall_after_;
  void (*const stalled_)(void*);
  void* const stall_owner_;
  std::atomic<Mode> mode_{Mode::nowait};

  mutable std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable progress_;
  std::string pending_;
  // Bytes taken out of pending_ by the thread that writes them now.
  std::size_t in_flight_ = 0;
  bool writing_ = false;
  std::atomic<bool> stop_{false};
  std::uint64_t written_total_ = 0;
  // The writer's: the bytes it writes now, and whether this stall is told.
  std::string chunk_;
  bool stall_told_ = false;
  std::vector<Waiter*> waiters_;
  std::thread writer_;
};

}  // namespace platform::console
