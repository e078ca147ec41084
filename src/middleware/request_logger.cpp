#include "middleware/request_logger.hpp"

#include <ctime>
#include <limits>
#include <string_view>

#include "middleware/log_tag.hpp"
#include "platform/text/log_escape.hpp"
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

LogLineLayout::LogLineLayout(std::string_view layout) {
  static constexpr std::pair<std::string_view, Field> fields[] = {
      {"StartTime", Field::StartTime}, {"Status", Field::Status},
      {"Duration", Field::Duration},   {"Hostname", Field::Hostname},
      {"Method", Field::Method},       {"Path", Field::Path},
  };
  std::string literal;
  while (!layout.empty()) {
    const std::size_t open = layout.find("{{.");
    const std::size_t close = open == std::string_view::npos ? open : layout.find("}}", open);
    if (close == std::string_view::npos) break;
    literal.append(layout.substr(0, open));
    const std::string_view name = layout.substr(open + 3, close - open - 3);
    const std::string_view whole = layout.substr(open, close + 2 - open);
    layout.remove_prefix(close + 2);
    const Field* field = nullptr;
    for (const auto& [known, value] : fields) {
      if (known == name) field = &value;
    }
    // A reference to no known field stays in the line as written.
    if (field == nullptr) {
      literal.append(whole);
      continue;
    }
    if (!literal.empty()) pieces_.push_back({Field::literal, std::move(literal)});
    literal.clear();
    pieces_.push_back({*field, {}});
  }
  literal.append(layout);
  if (!literal.empty()) pieces_.push_back({Field::literal, std::move(literal)});
}

std::string LogLineLayout::Render(const RequestLogEntry& entry) const {
  std::string out;
  out.reserve(96 + entry.Hostname.size() + entry.Path.size());
  for (const Piece& piece : pieces_) {
    switch (piece.field) {
      case Field::literal: out.append(piece.text); break;
      case Field::StartTime: out.append(entry.StartTime); break;
      case Field::Status: out.append(std::to_string(entry.Status)); break;
      case Field::Duration: out.append(platform::format_duration(entry.Duration)); break;
      case Field::Hostname: platform::append_log_escaped(out, entry.Hostname); break;
      case Field::Method: out.append(entry.Method); break;
      case Field::Path: platform::append_log_escaped(out, entry.Path); break;
    }
  }
  return out;
}

RequestLogger::RequestLogger()
    : log_(std::make_unique<platform::console::LineLogger>(log_tag)), layout_(line_layout) {}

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
