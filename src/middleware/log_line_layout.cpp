/*
 * Parses a layout string once into an ordered list of pieces, then builds each log line by walking
 * that list. The constructor folds unknown references into the surrounding literal text, so Render
 * meets only known fields and does no parsing. Render changes no member.
 */
#include "middleware/log_line_layout.hpp"

#include <utility>

#include "platform/text/log_escape.hpp"
#include "platform/text/time_format.hpp"

namespace middleware {

LogLineLayout::LogLineLayout(std::string_view layout) {
  static constexpr std::pair<std::string_view, Field> fields[] = {
      {"StartTime", Field::StartTime}, {"Status", Field::Status}, {"Duration", Field::Duration},
      {"Hostname", Field::Hostname},   {"Method", Field::Method}, {"Path", Field::Path},
  };
  std::string literal;
  while (!layout.empty()) {
    const std::size_t open = layout.find("{{.");
    const std::size_t close = open == std::string_view::npos ? open : layout.find("}}", open);
    // With no opening mark, or one that is never closed, the remaining text becomes literal after
    // the loop.
    if (close == std::string_view::npos) break;
    literal.append(layout.substr(0, open));
    // For "{{.Path}} x", open is 0 and close 7: name takes 4 characters from 3, whole takes 9, and
    // " x" remains.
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
    // A moved-from string has an unspecified value, so it is emptied before reuse.
    literal.clear();
    pieces_.push_back({*field, {}});
  }
  literal.append(layout);
  if (!literal.empty()) pieces_.push_back({Field::literal, std::move(literal)});
}

std::string LogLineLayout::Render(const RequestLogEntry& entry) const {
  std::string out;
  // Only a starting capacity; escaping may lengthen the text, and the string then grows.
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

}  // namespace middleware
