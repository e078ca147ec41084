#pragma once

#include <string>
#include <string_view>

namespace platform::console {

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

}  // namespace platform::console
