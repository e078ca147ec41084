#include "platform/base/console.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "platform/fiber/fiber_locals.hpp"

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

void tell_stall(void*) {
  if (err_is_out()) return;
  stamped_error("http: standard output has not been read for " + std::to_string(stall_report.count()) +
                " s; requests wait for it");
}

// The console: the one process-wide state. It is never destroyed, as its
// writer threads may still run while the process exits.
struct Console {
  ConsoleQueue out{STDOUT_FILENO, out_bound, stall_report, &tell_stall, nullptr};
  ConsoleQueue err{STDERR_FILENO, err_bound, stall_report};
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
        console().out.put(text, batch->waiter_.room == nullptr, &batch->waiter_)) {
      batch->gathered_ += text.size();
      batch->handed_ += text.size();
      fiber_locals().console_mark = batch->gathered_;
      return;
    }
    batch->text_.append(text);
    batch->gathered_ += text.size();
    fiber_locals().console_mark = batch->gathered_;
    if (batch->text_.size() >= batch_limit) batch->flush();
    return;
  }
  console().out.put(text, true);
}

void stamped_error(std::string_view text, std::string_view following) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + text.size() + 1 + following.size());
  line.append(stamp, n).append(text).append("\n").append(following);
  Console& c = console();
  (err_is_out() ? c.out : c.err).put(line, true);
}

bool finish(std::chrono::milliseconds patience) {
  Console& c = console();
  const bool out_done = c.out.finish(patience);
  return c.err.finish(patience) && out_done;
}

// The counts start at the running fiber's mark, so that a mark left
// from an earlier batch counts as handed over.
OutputBatch::OutputBatch(void (*room)(void* owner) noexcept, void* owner)
    : gathered_(fiber_locals().console_mark), handed_(gathered_), outer_(open_batch) {
  waiter_.room = room;
  waiter_.owner = owner;
  open_batch = this;
}

bool OutputBatch::pending() noexcept {
  return open_batch != nullptr && open_batch->handed_ < fiber_locals().console_mark;
}

OutputBatch::~OutputBatch() {
  ConsoleQueue& out = console().out;
  out.cancel(waiter_);
  out.put(text_, true);
  open_batch = outer_;
}

bool OutputBatch::flush() {
  if (text_.empty()) return true;
  if (!console().out.put(text_, waiter_.room == nullptr, &waiter_)) return false;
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
