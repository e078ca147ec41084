#include "middleware/request_logger.hpp"

#include <ctime>
#include <limits>
#include <string_view>

#include "middleware/log_tag.hpp"
#include "platform/text/text.hpp"
#include "platform/text/time_format.hpp"

namespace middleware {

namespace {

constexpr std::string_view line_layout =
    "{{.StartTime}} | {{.Status}} | \t {{.Duration}} | {{.Hostname}} | {{.Method}} {{.Path}}";

// The start time as text. Requests of one thread within one second share
// the formatted text, so the local-time conversion runs once a second.
const std::string& start_time_text(std::time_t second) {
  thread_local platform::text::PerSecondText cache;
  return cache.at(second, platform::format_rfc3339_local);
}

}  // namespace

RequestLogger::RequestLogger() : log_(std::make_unique<platform::console::LineLogger>(log_tag)), layout_(line_layout) {}

void RequestLogger::Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const {
  const auto wall_start = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  // A failure passes through untouched: such a request gets no line.
  next(w, r);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  RequestLogEntry entry;
  entry.StartTime = start_time_text(std::chrono::system_clock::to_time_t(wall_start));
  // The server may answer in place of the handler (a request body whose
  // framing is broken gets 400); the line tells what went on the wire.
  const int replaced = r.body != nullptr ? r.body->settle() : 0;
  entry.Status = replaced != 0 ? replaced : w.status();
  entry.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  entry.Hostname = r.host;
  entry.Method = r.method;
  entry.Path = r.path;
  log_->print(layout_.Render(entry));
}

}  // namespace middleware
