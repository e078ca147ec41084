#pragma once

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// ASCII letter case only; every other byte stays as it is.
constexpr char to_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char to_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
void lower_in_place(std::string& s) noexcept;
void upper_in_place(std::string& s) noexcept;
// Compares two strings without regard to ASCII letter case.
bool iequals(std::string_view a, std::string_view b) noexcept;

// Without the blanks (spaces and tabs) at either end: what HTTP calls
// optional white space (OWS).
std::string_view trim_blanks(std::string_view s) noexcept;

// A byte of an HTTP token (tchar of RFC 9110 section 5.6.2): a letter, a
// digit or one of !#$%&'*+-.^_`|~.
constexpr bool is_tchar(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
// True when s is a whole token: at least one byte, every one a tchar.
constexpr bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// The value of a hexadecimal digit, or -1 for any other byte.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_hex_digit(char c) noexcept { return hex_value(c) >= 0; }

// The hexadecimal digit of value's low four bits, in lower case unless upper.
constexpr char hex_digit(unsigned value, bool upper = false) noexcept {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0xf];
}
// Appends byte as two hexadecimal digits, the high one first.
void append_hex_byte(std::string& out, unsigned char byte, bool upper = false);

// A whole unsigned decimal number: digits only, no sign, no blanks, no
// overflow. Leaves out untouched when false.
bool parse_decimal(std::string_view s, std::uint64_t& out) noexcept;

// True when the comma-separated list holds token, in any letter case.
bool list_has_token(std::string_view list, std::string_view token) noexcept;

// Appends n in the base (10 or 16, lower-case digits).
void append_number(std::string& out, std::uint64_t n, int base = 10);

// The items between brackets and apart by single blanks, then a line feed:
// "[a b c]\n", as the console traces a list.
std::string bracketed_line(const std::vector<std::string>& items);

// A text made from a second of time and made again only when the second
// changes, such as a time stamp formatted once a second per thread.
class PerSecondText {
 public:
  template <class Format>
  const std::string& at(std::time_t second, Format format) {
    if (second != second_) {
      text_ = format(second);
      second_ = second;
    }
    return text_;
  }

 private:
  std::time_t second_ = std::numeric_limits<std::time_t>::min();
  std::string text_;
};

}  // namespace platform::text
