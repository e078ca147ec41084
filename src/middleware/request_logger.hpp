#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "middleware/chain.hpp"
#include "platform/base/console.hpp"
#include "platform/base/line_logger.hpp"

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

// Writes one line for every request the later layers complete:
// "{{.StartTime}} | {{.Status}} | \t {{.Duration}} | {{.Hostname}} | {{.Method}} {{.Path}}".
// Hostname and Path are escaped as platform::append_log_escaped does, so no
// request can forge or disguise a line.
class RequestLogger final : public Layer {
 public:
  RequestLogger();
  void Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const override;

 private:
  std::unique_ptr<platform::console::LineLogger> log_;
  LogLineLayout layout_;
};

}  // namespace middleware
