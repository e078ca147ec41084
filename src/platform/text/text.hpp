#pragma once

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

namespace platform::text {

// ASCII letter case only; every other byte stays as it is.
constexpr char to_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
void lower_in_place(std::string& s) noexcept;
// Compares two strings without regard to ASCII letter case.
bool iequals(std::string_view a, std::string_view b) noexcept;

// Without the blanks (spaces and tabs) at either end.
std::string_view trim_blanks(std::string_view s) noexcept;

// The value of a hexadecimal digit, or -1 for any other byte.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole unsigned decimal number: digits only, no sign, no blanks, no
// overflow. Leaves out untouched when false.
bool parse_decimal(std::string_view s, std::uint64_t& out) noexcept;

// True when the comma-separated list holds token, in any letter case.
bool list_has_token(std::string_view list, std::string_view token) noexcept;

// Appends n in the base (10 or 16, lower-case digits).
void append_number(std::string& out, std::uint64_t n, int base = 10);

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
