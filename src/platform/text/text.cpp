#include "platform/text/text.hpp"

#include <charconv>

namespace platform::text {

void lower_in_place(std::string& s) noexcept {
  for (char& c : s) c = to_lower(c);
}

void upper_in_place(std::string& s) noexcept {
  for (char& c : s) c = to_upper(c);
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parse_decimal(std::string_view s, std::uint64_t& out) noexcept {
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = value;
  return true;
}

bool list_has_token(std::string_view list, std::string_view token) noexcept {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (iequals(trim_blanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void append_number(std::string& out, std::uint64_t n, int base) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, base);
  out.append(digits, end);
}

void append_hex_byte(std::string& out, unsigned char byte, bool upper) {
  out.push_back(hex_digit(byte >> 4, upper));
  out.push_back(hex_digit(byte, upper));
}

std::string bracketed_line(const std::vector<std::string>& items) {
  std::string line = "[";
  for (const std::string& item : items) {
    if (line.size() > 1) line.push_back(' ');
    line.append(item);
  }
  line.append("]\n");
  return line;
}

}  // namespace platform::text
