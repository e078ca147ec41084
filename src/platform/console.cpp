#include "platform/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace platform::console {

namespace {

// A batch this large is written without waiting for the end of the batch.
constexpr std::size_t batch_limit = 64 * 1024;

// The console lock: held around every write to standard output.
std::mutex& console_lock() {
  static std::mutex lock;
  return lock;
}

thread_local OutputBatch* open_batch = nullptr;

// Writes all of text to fd, going on after a short write or an interrupt.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void locked_write_out(std::string_view text) {
  std::lock_guard<std::mutex> hold(console_lock());
  write_all(STDOUT_FILENO, text);
}

}  // namespace

void write_out(std::string_view text) {
  if (OutputBatch* batch = open_batch) {
    // A text as large as a whole batch (a long listing) follows what is
    // batched without being copied into the batch, which would keep its
    // size for the life of the loop.
    if (text.size() >= batch_limit) {
      batch->flush();
      locked_write_out(text);
      return;
    }
    batch->text_.append(text);
    if (batch->text_.size() >= batch_limit) batch->flush();
    return;
  }
  locked_write_out(text);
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
  write_all(STDERR_FILENO, line);
}

LineLogger::LineLogger(std::string_view tag) {
  prefix_.reserve(tag.size() + 3);
  prefix_.append("[").append(tag).append("] ");
}

void LineLogger::print(std::string_view entry) const {
  std::string line;
  line.reserve(prefix_.size() + entry.size() + 1);
  line.append(prefix_).append(entry);
  if (line.back() != '\n') line.push_back('\n');
  write_out(line);
}

OutputBatch::OutputBatch() : outer_(open_batch) { open_batch = this; }

bool OutputBatch::pending() noexcept { return open_batch != nullptr && !open_batch->text_.empty(); }

OutputBatch::~OutputBatch() {
  flush();
  open_batch = outer_;
}

void OutputBatch::flush() {
  if (text_.empty()) return;
  locked_write_out(text_);
  text_.clear();
}

}  // namespace platform::console
