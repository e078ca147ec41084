#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace middleware {

// The values of one request log line.
struct RequestLogEntry {
  std::string StartTime;
  int Status = 0;
  std::chrono::nanoseconds Duration{0};
  std::string Hostname;
  std::string Method;
  std::string Path;
};

// The line layout, parsed once into literal text and field references.
class LogLineLayout {
 public:
  explicit LogLineLayout(std::string_view layout);
  std::string Render(const RequestLogEntry& entry) const;

 private:
  enum class Field { literal, StartTime, Status, Duration, Hostname, Method, Path };
  struct Piece {
    Field field;
    std::string text;
  };
  std::vector<Piece> pieces_;
};

}  // namespace middleware
