#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace platform::console {

// Writes text to standard output in one write(2) (retried only for what a
// short write left). Failures are ignored.
void write_out(std::string_view text);

// Writes "yyyy/mm/dd hh:mm:ss " (local time), text and a line feed to
// standard error, then following as it is, all in one write.
void stamped_error(std::string_view text, std::string_view following = {});

// A line logger on standard output: puts "[tag] " in front of each entry,
// a line feed after it unless it ends in one, and writes the whole entry in
// one write while holding its own lock.
class LineLogger {
 public:
  explicit LineLogger(std::string_view tag);
  void print(std::string_view entry);

 private:
  std::string prefix_;
  std::mutex lock_;
};

}  // namespace platform::console
