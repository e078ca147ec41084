#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/console_queue.hpp"

namespace platform::console {

// Standard output and error never make a caller wait: each has a queue
// (ConsoleQueue) that writes at once what the descriptor takes without
// blocking and leaves the rest to a writer thread of its own, started by
// the thread that first needs it (with that thread's signal mask). Text put
// there stays whole and in order; write failures are ignored.

// Puts text on standard output. On a thread with an open OutputBatch the
// text joins the batch instead; otherwise it is queued even past the bound,
// as a thread without a batch has no way to wait.
void write_out(std::string_view text);

// Puts "yyyy/mm/dd hh:mm:ss " (local time), text and a line feed on standard
// error, then following as it is, all as one piece; never waits. When
// standard error is the pipe, socket or terminal of standard output, the
// piece goes through the queue of standard output, so that the two never
// split each other's lines.
void stamped_error(std::string_view text, std::string_view following = {});

// At the end of the process: waits until what is queued is written, or until
// a descriptor has taken nothing for patience (a reader that has stopped
// must not keep the process alive). True when everything went out. Log
// lines lost to failed writes and not told yet are told on standard error.
bool finish(std::chrono::milliseconds patience = std::chrono::seconds{5});

// From now on (a stop), once standard output has taken nothing for after
// while log waits for it, give_up(owner) is called on its writer thread; it
// is meant to end the process.
void give_up_when_stalled(std::chrono::milliseconds after, void (*give_up)(void* owner), void* owner);
// The log lines put on standard output, or gathered in a batch, that have
// not been written.
std::uint64_t lines_unwritten();
// Writes "yyyy/mm/dd hh:mm:ss ", text and a line feed on standard error
// now, ahead of anything queued, and only as far as the descriptor takes it
// without waiting: the last word of a process that ends.
void last_error(std::string_view text);

// While open on a thread, gathers the whole entries that the thread writes to
// standard output, so that an event loop hands those of one batch of events
// to the console at once, in one write when the descriptor takes them. A
// batch that grows large is handed over at once. Batches on one thread nest;
// closing one hands over what it holds, past the bound if need be.
class OutputBatch {
 public:
  // True when this thread's open batch still holds an entry that the running
  // fiber (or the thread itself) wrote.
  static bool pending() noexcept;

  // room(owner) is told, from any thread, when a flush that found standard
  // output's queue full may be tried again; without it the batch never
  // waits and goes past the bound instead.
  explicit OutputBatch(void (*room)(void* owner) noexcept = nullptr, void* owner = nullptr);
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

  // Hands the gathered entries over; false when standard output's queue is
  // full: they stay here, and room is told once they may be tried again.
  bool flush();
  // The position in standard output's stream just past what this batch has
  // handed over so far.
  std::uint64_t handed_end() const noexcept { return handed_end_; }
  // True once standard output has written everything up to the position
  // mark; otherwise false, and, with tell, room is told once it has.
  bool written(std::uint64_t mark, bool tell);
  // The lines gathered here and not handed over; from any thread.
  std::uint64_t held_lines() const noexcept { return held_lines_.load(std::memory_order_relaxed); }

 private:
  friend void write_out(std::string_view text);

  std::string text_;
  // Bytes gathered and bytes handed over, since the batch opened.
  std::uint64_t gathered_ = 0;
  std::uint64_t handed_ = 0;
  std::uint64_t handed_end_ = 0;
  // The lines gathered and not handed over, as a stop that gives up counts
  // them from another thread.
  std::atomic<std::uint64_t> held_lines_{0};
  ConsoleQueue::Waiter waiter_;
  ConsoleQueue::Waiter written_waiter_;
  OutputBatch* outer_;
};

}  // namespace platform::console
