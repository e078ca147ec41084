#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// The parts of one request log entry as it reaches standard output:
// "[service] START | STATUS | \t DURATION | HOST | METHOD PATH\n".
struct LoggedLine {
  std::string start_time;
  std::string status;
  std::string duration;
  std::string rest;  // "HOST | METHOD PATH"
};

// True for "yyyy-mm-ddThh:mm:ss" followed by "Z" or "+hh:mm" / "-hh:mm".
inline bool is_rfc3339_seconds(std::string_view text) {
  constexpr std::string_view shape = "0000-00-00T00:00:00";
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) return false;
  }
  const std::string_view zone = text.substr(shape.size());
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
         std::string_view("0123456789").find(zone[1]) != std::string_view::npos &&
         std::string_view("0123456789").find(zone[2]) != std::string_view::npos &&
         std::string_view("0123456789").find(zone[4]) != std::string_view::npos &&
         std::string_view("0123456789").find(zone[5]) != std::string_view::npos;
}

// True for a duration text such as 850ns, 1.5µs, 12.345ms or 2m3.04s.
inline bool is_duration_text(std::string_view text) {
  for (std::string_view unit : {"ns", "µs", "ms", "s"}) {
    if (text.size() > unit.size() && text.substr(text.size() - unit.size()) == unit) {
      const std::string_view number = text.substr(0, text.size() - unit.size());
      return number.front() >= '0' && number.front() <= '9' &&
             number.find_first_not_of("0123456789.hm") == std::string_view::npos;
    }
  }
  return false;
}

// Splits one entry; nothing when it has another shape.
inline std::optional<LoggedLine> parse_log_line(std::string_view entry) {
  constexpr std::string_view tag = "[service] ";
  if (entry.substr(0, tag.size()) != tag || entry.empty() || entry.back() != '\n') return {};
  entry = entry.substr(tag.size(), entry.size() - tag.size() - 1);
  if (entry.find('\n') != std::string_view::npos) return {};
  LoggedLine line;
  const std::size_t status_at = entry.find(" | ");
  const std::size_t duration_at = status_at == std::string_view::npos ? status_at : entry.find(" | \t ", status_at + 3);
  const std::size_t rest_at = duration_at == std::string_view::npos ? duration_at : entry.find(" | ", duration_at + 5);
  if (rest_at == std::string_view::npos) return {};
  line.start_time = entry.substr(0, status_at);
  line.status = entry.substr(status_at + 3, duration_at - status_at - 3);
  line.duration = entry.substr(duration_at + 5, rest_at - duration_at - 5);
  line.rest = entry.substr(rest_at + 3);
  if (!is_rfc3339_seconds(line.start_time) || !is_duration_text(line.duration)) return {};
  return line;
}

}  // namespace test_support
