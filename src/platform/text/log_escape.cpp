#include "platform/text/log_escape.hpp"

#include <cstdint>

#include "platform/text/text.hpp"

namespace platform {

void append_byte_escape(std::string& out, unsigned char byte) {
  out.append("\\x");
  text::append_hex_byte(out, byte);
}

namespace {

void append_code_point_escape(std::string& out, std::uint32_t cp) {
  out.append("\\u{");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(text::hex_digit(cp >> shift));
  out.push_back('}');
}

bool needs_code_point_escape(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of text (RFC
// 3629: no overlong form, no surrogate, nothing past U+10FFFF) and its code
// point; 0 when the bytes there are not one.
std::size_t decode(std::string_view text, std::uint32_t& cp) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  // The range the second byte must fall in narrows for some lead bytes.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    cp = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < low || second > high) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!is_continuation(byte)) return 0;
    cp = (cp << 6) | (byte & 0x3f);
  }
  return length;
}

}  // namespace

void append_log_escaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f) {
        append_byte_escape(out, byte);
      } else {
        out.push_back(text[0]);
      }
      text.remove_prefix(1);
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t length = decode(text, cp);
    if (length == 0) {
      // One byte at a time: what follows a bad byte may still be well formed.
      append_byte_escape(out, byte);
      text.remove_prefix(1);
    } else if (needs_code_point_escape(cp)) {
      append_code_point_escape(out, cp);
      text.remove_prefix(length);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
}

}  // namespace platform
