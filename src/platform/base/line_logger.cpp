/*
 * Builds each tagged line in one buffer and passes it on in a single write_out call.
 */
#include "platform/base/line_logger.hpp"

#include "platform/base/console.hpp"

namespace platform::console {

LineLogger::LineLogger(std::string_view tag) {
  prefix_.reserve(tag.size() + 3);
  prefix_.append("[").append(tag).append("] ");
}

void LineLogger::print(std::string_view entry) const {
  std::string line;
  line.reserve(prefix_.size() + entry.size() + 1);
  line.append(prefix_).append(entry);
  // The prefix is never empty, so back() is valid even for an empty entry.
  if (line.back() != '\n') line.push_back('\n');
  write_out(line);
}

}  // namespace platform::console
