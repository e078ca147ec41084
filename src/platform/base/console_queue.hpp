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
// starts when it is needed and ends after a while with nothing to write, so
// a process whose readers keep up has it only now and then. Each put is
// taken whole and never mixed with another, so whole lines stay whole.
class ConsoleQueue {
 public:
  // Told once, from any thread and with the queue's lock held, when a put
  // that found the queue at its bound may be tried again. It must not use
  // the queue.
  struct Waiter {
    void (*room)(void* owner) noexcept = nullptr;
    void* owner = nullptr;
    bool registered = false;
    // For a wait for bytes to be written: the position they end at.
    std::uint64_t mark = 0;
  };

  // What the queue tells of its descriptor's failures, never with its lock
  // held: failed(error) at the first write that fails after one that
  // succeeded (or after none), lost(lines) once such a run of failures has
  // ended with a write that succeeds, or when lost_so_far is asked.
  struct LossNotes {
    void (*failed)(int error) = nullptr;
    void (*lost)(std::uint64_t lines) = nullptr;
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
  // end, when given, gets the position just past text in the queue's
  // stream of bytes (the count of bytes ever taken).
  bool put(std::string_view text, bool over_bound, Waiter* waiter = nullptr, std::uint64_t* end = nullptr);
  // Takes text unless the queue holds bound bytes or more; then counts it as
  // dropped, and once there is room again queues note(count) in its place:
  // one line for all that were dropped meanwhile.
  void put_or_drop(std::string_view text);
  void note_drops_with(std::string (*note)(std::uint64_t count)) { drop_note_ = note; }
  void tell_losses(LossNotes notes) { loss_notes_ = notes; }
  // True when every byte up to the position mark has been written (or
  // given up for a descriptor that failed); otherwise false, and waiter
  // (when given) is told once they have.
  bool written_up_to(std::uint64_t mark, Waiter* waiter);
  // Writes what waits, on the calling thread and only as far as the
  // descriptor takes it without waiting, unless another thread writes now.
  // A caller that waits for its bytes to be written need not wait for the
  // writer thread to be scheduled.
  void write_now();
  // Forgets waiter, so that it is not told any more.
  void cancel(Waiter& waiter);
  // Waits until every byte put is written, or until the descriptor has taken
  // nothing for patience; true when all is written.
  bool finish(std::chrono::milliseconds patience);
  // Bytes put and not written yet.
  std::size_t queued() const;
  // The lines (line feeds) that wait here and have not been written.
  std::uint64_t lines_queued() const;
  // From now on, once the descriptor has taken nothing for after while bytes
  // wait (counted from this call at the earliest), the writer thread calls
  // give_up(owner). It is meant to end the process.
  void give_up_when_stalled(std::chrono::milliseconds after, void (*give_up)(void* owner), void* owner);
  // The lines lost to failed writes that were not told yet; tells them.
  void tell_lost_so_far();

 private:
  // How the descriptor is written, learnt at the first write that needs it.
  // own_nonblocking: a pipe opened by its name, written through a
  // description of the queue's own that never waits (own_fd_).
  enum class Mode { nowait, plain, own_nonblocking, blocking };
  struct Attempt {
    std::size_t written = 0;
    bool blocked = false;  // the descriptor takes no more now
    bool failed = false;   // it takes nothing any more; the rest is dropped
    int error = 0;         // why it failed
  };

  Attempt attempt(std::string_view text);
  void write_out(std::string_view text);
  enum class Readiness { writable, quiet, give_up, stopping };
  Readiness wait_writable(std::chrono::steady_clock::time_point quiet_at,
                          std::chrono::steady_clock::time_point last_taken);
  void written(std::size_t n);
  void settled_locked(std::size_t n);
  void tell_waiters_locked();
  void took(std::size_t n);
  void failed(std::string_view dropped, int error);
  void wake_writer_locked();
  void take_over_locked(std::unique_lock<std::mutex>& hold);
  Attempt write_unlocked(std::unique_lock<std::mutex>& hold, std::string_view text);
  void run_writer();

  const int fd_;
  int own_fd_ = -1;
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
  // Bytes taken by put, and bytes written or given up, since the start.
  std::uint64_t put_total_ = 0;
  std::atomic<std::uint64_t> settled_total_{0};
  std::vector<Waiter*> written_waiters_;
  // Whether the writer thread writes chunk_ now (in_flight_ is then what is
  // left of it).
  bool writer_turn_ = false;
  std::string (*drop_note_)(std::uint64_t) = nullptr;
  std::uint64_t dropped_ = 0;
  LossNotes loss_notes_;
  // Lines lost since the last that were told, and whether the last write
  // failed.
  std::atomic<std::uint64_t> lost_lines_{0};
  std::atomic<bool> failing_{false};
  // Set once by give_up_when_stalled, read by the writer thread.
  std::atomic<std::chrono::steady_clock::rep> give_up_since_{0};
  std::atomic<std::chrono::milliseconds::rep> give_up_after_{0};
  std::atomic<void (*)(void*)> give_up_{nullptr};
  std::atomic<void*> give_up_owner_{nullptr};
  // The writer's: the bytes it writes now, and whether this stall is told.
  std::string chunk_;
  bool stall_told_ = false;
  std::vector<Waiter*> waiters_;
  std::thread writer_;
  // Set by the writer thread, with the lock held, as it ends for want of
  // work: the next wake joins it and starts another.
  bool writer_ended_ = false;
};

}  // namespace platform::console
