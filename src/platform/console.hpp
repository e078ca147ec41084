#pragma once

#include <string>
#include <string_view>

namespace platform::console {

// Writes text to standard output in one write(2) (retried only for what a
// short write left) under the console lock, the one lock that every writer
// to standard output shares. On a thread with an open OutputBatch the text
// joins the batch instead. Failures are ignored.
void write_out(std::string_view text);

// Writes "yyyy/mm/dd hh:mm:ss " (local time), text and a line feed to
// standard error, then following as it is, all in one write.
void stamped_error(std::string_view text, std::string_view following = {});

// A line logger on standard output: puts "[tag] " in front of each entry,
// a line feed after it unless it ends in one, and writes the whole entry
// through write_out, so that it is never split or mixed with another.
class LineLogger {
 public:
  explicit LineLogger(std::string_view tag);
  void print(std::string_view entry) const;

 private:
  std::string prefix_;
};

// While open on a thread, gathers the whole entries that the thread writes to
// standard output, so that an event loop can write those of one batch of
// events at once: flush() writes them in one write under the console lock.
// A batch that grows large is written at once. Batches on one thread nest;
// closing one writes what it holds.
class OutputBatch {
 public:
  // True when this thread's open batch holds entries not written yet.
  static bool pending() noexcept;

  OutputBatch();
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

  void flush();

 private:
  friend void write_out(std::string_view text);

  std::string text_;
  OutputBatch* outer_;
};

}  // namespace platform::console
