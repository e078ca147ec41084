#include "platform/process/tool_message.hpp"

#include "platform/text/log_escape.hpp"
#include "platform/text/utf8.hpp"

namespace platform {

namespace {

// Where a message longer than the limit is cut: after the last line feed
// near the limit, else at the limit, moved back to the start of a character
// it would split.
std::size_t cut_point(std::string_view text) {
  if (text.size() <= shown_message_bytes) return text.size();
  std::string_view window = text.substr(shown_message_bytes - line_end_window, line_end_window);
  std::size_t line_end = window.rfind('\n');
  if (line_end != std::string_view::npos) {
    return shown_message_bytes - line_end_window + line_end + 1;
  }
  // A character is at most four bytes long, so only one that starts in the
  // last three bytes before the limit can reach past it.
  for (std::size_t start = shown_message_bytes - 3; start < shown_message_bytes; ++start) {
    if (start + utf8_sequence_length(text, start) > shown_message_bytes) return start;
  }
  return shown_message_bytes;
}

bool is_shown_as_is(std::string_view text, std::size_t at, std::size_t length) {
  if (length == 2) {
    // U+0080 to U+009F: the C1 control characters.
    return !(text[at] == '\xC2' && static_cast<unsigned char>(text[at + 1]) <= 0x9F);
  }
  // U+2028 and U+2029 end lines in some readers.
  return !(length == 3 && text.substr(at, 2) == "\xE2\x80" && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9'));
}

}  // namespace

std::string shown_tool_message(std::string_view standard_error) {
  std::string_view text = standard_error.substr(0, cut_point(standard_error));
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return {};

  std::string out;
  out.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if ((byte >= 0x20 && byte < 0x7F) || byte == '\n' || byte == '\t') {
        out.push_back(static_cast<char>(byte));
      } else {
        append_byte_escape(out, byte);
      }
      ++i;
      continue;
    }
    std::size_t length = utf8_sequence_length(text, i);
    if (length != 0 && is_shown_as_is(text, i, length)) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // A malformed byte, or each byte of a character not to be shown.
      std::size_t count = length == 0 ? 1 : length;
      for (std::size_t k = 0; k < count; ++k) append_byte_escape(out, static_cast<unsigned char>(text[i + k]));
      i += count;
    }
  }
  out.push_back('\n');
  return out;
}

std::string indented_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    out.append("  ").append(text.substr(0, length));
    text.remove_prefix(length);
  }
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace platform
