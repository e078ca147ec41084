#include "platform/text/json.hpp"

#include <array>
#include <cstdint>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/text/text.hpp"
#include "platform/text/utf8.hpp"

namespace platform::json {

namespace {

// Bytes that are copied as they are without a further look: printable ASCII
// (DEL and the apostrophe included) except the quote, the backslash and the
// three HTML-significant characters.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> table{};
  for (int c = 0x20; c <= 0x7F; ++c) table[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) table[c] = false;
  return table;
}

constexpr std::array<bool, 256> plain = make_plain_table();

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy a run of plain bytes in one step.
    std::size_t run = i;
    while (run < text.size() && plain[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;

    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Control bytes and < > & all go out as \u00XX.
          out += "\\u00";
          text::append_hex_byte(out, c);
      }
      ++i;
      continue;
    }

    std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

std::optional<StringMembers> decode_string_object(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  StringMembers members;
  members.reserve(object->size());
  for (const auto& member : *object) {
    const boost::json::string* s = member.value().if_string();
    if (s == nullptr) return std::nullopt;
    members.emplace_back(std::string(member.key()), std::string(*s));
  }
  return members;
}

}  // namespace platform::json
