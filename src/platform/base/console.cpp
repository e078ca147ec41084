#include "platform/base/console.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/locals/fiber_locals.hpp"

namespace platform {

namespace {

// How far the open console batch of the thread reached after the running
// fiber's last entry in it.
struct ConsoleMark {
  static constexpr std::size_t fiber_cell = 2;
  unsigned long long at = 0;
};

}  // namespace

template <>
const bool FiberCellClaim<ConsoleMark::fiber_cell>::taken = true;

}  // namespace platform

namespace platform::console {

namespace {

// A batch this large is handed over without waiting for the end of the
// batch.
constexpr std::size_t batch_limit = 64 * 1024;
// The log that may wait for a slow reader of standard output before the
// requests that write more wait for it too. Standard error holds only
// diagnostics, which never wait.
constexpr std::size_t out_bound = 256 * 1024;
constexpr std::size_t err_bound = 64 * 1024;
// How long standard output may take nothing before standard error says so.
constexpr std::chrono::seconds stall_report{5};

thread_local OutputBatch* open_batch = nullptr;

// True when standard error is the very pipe, socket or terminal of standard
// output. Regular files keep apart: each descriptor has its own offset.
bool err_is_out() {
  struct stat out {};
  struct stat err {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
  return out.st_dev == err.st_dev && out.st_ino == err.st_ino && !S_ISREG(out.st_mode);
}

std::string stamped(std::string_view text, std::string_view following = {}) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + text.size() + 1 + following.size());
  line.append(stamp, n).append(text).append("\n").append(following);
  return line;
}

std::uint64_t lines_in(std::string_view text) { return static_cast<std::uint64_t>(std::ranges::count(text, '\n')); }

void tell_stall(void*) {
  if (err_is_out()) return;
  stamped_error("http: standard output has not been read for " + std::to_string(stall_report.count()) +
                " s; requests wait for it");
}

// Standard error's own failures cannot be told anywhere; those of standard
// output are told there, unless it is the same descriptor.
void tell_out_failed(int error) {
  if (err_is_out()) return;
  stamped_error(std::string("http: writing the log to standard output failed: ") + std::strerror(error) +
                "; log lines are lost until it takes them again");
}

void tell_out_lost(std::uint64_t lines) {
  if (err_is_out()) return;
  stamped_error("http: " + std::to_string(lines) + (lines == 1 ? " log line" : " log lines") +
                " lost to failed writes on standard output");
}

std::string dropped_note(std::uint64_t count) {
  return stamped("http: standard error was not read; " + std::to_string(count) +
                 (count == 1 ? " diagnostic line" : " diagnostic lines") + " dropped");
}

// The console: the one process-wide state. It is never destroyed, as its
// writer threads may still run while the process exits.
struct Console {
  ConsoleQueue out{STDOUT_FILENO, out_bound, stall_report, &tell_stall, nullptr};
  ConsoleQueue err{STDERR_FILENO, err_bound, stall_report};
  // The batches open on every thread, for the lines they hold.
  std::mutex batches_lock;
  std::vector<OutputBatch*> batches;

  Console() {
    out.tell_losses({&tell_out_failed, &tell_out_lost});
    out.note_drops_with(&dropped_note);
    err.note_drops_with(&dropped_note);
  }
};

Console& console() {
  static Console* const the_console = new Console;
  return *the_console;
}

}  // namespace

void write_out(std::string_view text) {
  if (OutputBatch* batch = open_batch) {
    // A text as large as a whole batch (a long listing) is handed over after
    // what is batched rather than copied into the batch; only when the queue
    // refuses it does it wait in the batch like any other entry.
    if (text.size() >= batch_limit && batch->flush() &&
        console().out.put(text, batch->waiter_.room == nullptr, &batch->waiter_, &batch->handed_end_)) {
      batch->gathered_ += text.size();
      batch->handed_ += text.size();
      fiber_local<ConsoleMark>().at = batch->gathered_;
      return;
    }
    batch->text_.append(text);
    batch->held_lines_.fetch_add(lines_in(text), std::memory_order_relaxed);
    batch->gathered_ += text.size();
    fiber_local<ConsoleMark>().at = batch->gathered_;
    if (batch->text_.size() >= batch_limit) batch->flush();
    return;
  }
  console().out.put(text, true);
}

void stamped_error(std::string_view text, std::string_view following) {
  Console& c = console();
  // Diagnostics never wait, and a reader that stalls must not make them
  // grow without end: past the bound they are counted, and one line says
  // how many once there is room again.
  (err_is_out() ? c.out : c.err).put_or_drop(stamped(text, following));
}

bool finish(std::chrono::milliseconds patience) {
  Console& c = console();
  const bool out_done = c.out.finish(patience);
  c.out.tell_lost_so_far();
  return c.err.finish(patience) && out_done;
}

void give_up_when_stalled(std::chrono::milliseconds after, void (*give_up)(void* owner), void* owner) {
  console().out.give_up_when_stalled(after, give_up, owner);
}

std::uint64_t lines_unwritten() {
  Console& c = console();
  std::uint64_t n = c.out.lines_queued();
  std::lock_guard<std::mutex> hold(c.batches_lock);
  for (const OutputBatch* b : c.batches) n += b->held_lines();
  return n;
}

void last_error(std::string_view text) {
  const std::string line = stamped(text);
  iovec piece{const_cast<char*>(line.data()), line.size()};
  if (::pwritev2(STDERR_FILENO, &piece, 1, -1, RWF_NOWAIT) >= 0 || errno != EOPNOTSUPP) return;
  // A descriptor that cannot say "not now" is written only when it never
  // makes a writer wait for a reader.
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0 || !(S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(2) == 0))) {
    return;
  }
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// The counts start at the running fiber's mark, so that a mark left
// from an earlier batch counts as handed over.
OutputBatch::OutputBatch(void (*room)(void* owner) noexcept, void* owner)
    : gathered_(fiber_local<ConsoleMark>().at), handed_(gathered_), outer_(open_batch) {
  waiter_.room = room;
  waiter_.owner = owner;
  written_waiter_.room = room;
  written_waiter_.owner = owner;
  open_batch = this;
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.batches_lock);
  c.batches.push_back(this);
}

bool OutputBatch::pending() noexcept {
  return open_batch != nullptr && open_batch->handed_ < fiber_local<ConsoleMark>().at;
}

OutputBatch::~OutputBatch() {
  Console& c = console();
  {
    std::lock_guard<std::mutex> hold(c.batches_lock);
    std::erase(c.batches, this);
  }
  c.out.cancel(waiter_);
  c.out.cancel(written_waiter_);
  c.out.put(text_, true);
  open_batch = outer_;
}

bool OutputBatch::written(std::uint64_t mark, bool tell) {
  if (written_waiter_.room == nullptr) return true;
  ConsoleQueue& out = console().out;
  if (out.written_up_to(mark, nullptr)) return true;
  out.write_now();
  return out.written_up_to(mark, tell ? &written_waiter_ : nullptr);
}

bool OutputBatch::flush() {
  if (text_.empty()) return true;
  if (!console().out.put(text_, waiter_.room == nullptr, &waiter_, &handed_end_)) return false;
  held_lines_.store(0, std::memory_order_relaxed);
  handed_ += text_.size();
  // A batch that grew past its limit gives its memory back, so that one
  // large entry does not keep it for the life of the loop.
  if (text_.capacity() > 2 * batch_limit) {
    std::string().swap(text_);
  } else {
    text_.clear();
  }
  return true;
}

}  // namespace platform::console
