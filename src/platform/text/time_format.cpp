#include "platform/text/time_format.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace platform {

namespace {

constexpr std::array<std::string_view, 7> short_days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> long_days = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends whole, then the frac digits of a fixed-point value of the given
// width with trailing zeros dropped, and the point only when a digit remains.
void append_fixed(std::string& out, std::uint64_t whole, std::uint64_t frac, int width) {
  out += std::to_string(whole);
  if (frac == 0) return;
  std::array<char, 9> digits{};
  for (int i = width - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int used = width;
  while (digits[static_cast<std::size_t>(used - 1)] == '0') --used;
  out += '.';
  out.append(digits.data(), static_cast<std::size_t>(used));
}

// Appends value in decimal, with zeros in front up to width characters
// (a minus sign counts), as printf's "%0*d" does.
void append_padded(std::string& out, long long value, int width) {
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  const char* first = digits.data();
  if (value < 0) {
    out.push_back('-');
    ++first;
  }
  for (auto n = end - digits.data(); n < width; ++n) out.push_back('0');
  out.append(first, static_cast<std::size_t>(end - first));
}

// A cursor over the text being parsed; every step either consumes exactly
// what it expects or reports failure.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool literal(std::string_view s) {
    if (rest_.substr(0, s.size()) != s) return false;
    rest_.remove_prefix(s.size());
    return true;
  }

  // Exactly n ASCII digits.
  bool digits(int n, int& value) {
    if (rest_.size() < static_cast<std::size_t>(n)) return false;
    value = 0;
    for (int i = 0; i < n; ++i) {
      char c = rest_[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }

  // A day of the month as two digits, or as a blank and one digit.
  bool padded_day(int& value) {
    if (literal(" ")) return digits(1, value);
    return digits(2, value);
  }

  template <std::size_t N>
  bool one_of(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // "hh:mm:ss" on the 24-hour clock; a leap second 60 is allowed.
  bool time_of_day(std::tm& tm) {
    return digits(2, tm.tm_hour) && literal(":") && digits(2, tm.tm_min) && literal(":") && digits(2, tm.tm_sec) &&
           tm.tm_hour <= 23 && tm.tm_min <= 59 && tm.tm_sec <= 60;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool valid_day(int year, int month, int day) {
  static constexpr std::array<int, 12> lengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int length = lengths[static_cast<std::size_t>(month)];
  if (month == 1 && is_leap(year)) length = 29;
  return day >= 1 && day <= length;
}

// A two-digit year names the latest year with those last two digits that is
// not more than 50 years in the future.
int expand_two_digit_year(int yy) {
  std::time_t now = std::time(nullptr);
  std::tm today{};
  gmtime_r(&now, &today);
  int current = today.tm_year + 1900;
  int year = current - current % 100 + yy;
  if (year > current + 50) year -= 100;
  return year;
}

bool finish(std::tm& tm, int year, int month, int day, std::time_t& out) {
  if (!valid_day(year, month, day)) return false;
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_isdst = 0;
  out = timegm(&tm);
  return true;
}

}  // namespace

std::string format_rfc3339_local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  char sign = offset < 0 ? '-' : '+';
  long magnitude = offset < 0 ? -offset : offset;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, magnitude / 3600, magnitude / 60 % 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string format_duration(std::chrono::nanoseconds d) {
  std::int64_t count = d.count();
  if (count == 0) return "0s";
  std::string out;
  // The magnitude is taken unsigned so that the most negative count works too.
  std::uint64_t ns = static_cast<std::uint64_t>(count);
  if (count < 0) {
    out += '-';
    ns = ~ns + 1;
  }
  if (ns < 1'000) {
    out += std::to_string(ns);
    out += "ns";
  } else if (ns < 1'000'000) {
    append_fixed(out, ns / 1'000, ns % 1'000, 3);
    out += "\u00b5s";
  } else if (ns < 1'000'000'000) {
    append_fixed(out, ns / 1'000'000, ns % 1'000'000, 6);
    out += "ms";
  } else {
    std::uint64_t seconds = ns / 1'000'000'000;
    std::uint64_t hours = seconds / 3600;
    if (hours > 0) {
      out += std::to_string(hours);
      out += 'h';
    }
    if (seconds >= 60) {
      out += std::to_string(seconds / 60 % 60);
      out += 'm';
    }
    append_fixed(out, seconds % 60, ns % 1'000'000'000, 9);
    out += 's';
  }
  return out;
}

// The date is worked out by calendar arithmetic rather than with gmtime_r,
// which takes a lock shared by every thread and consults the zone database:
// this runs for every file served.
std::string format_http_date(std::time_t t) {
  namespace chr = std::chrono;
  const chr::sys_seconds instant{chr::seconds{t}};
  const chr::sys_days day = chr::floor<chr::days>(instant);
  const chr::year_month_day date{day};
  const chr::hh_mm_ss<chr::seconds> time{instant - day};
  std::string out;
  out.reserve(32);
  out.append(short_days[chr::weekday{day}.c_encoding()]).append(", ");
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  out.push_back(' ');
  out.append(months[static_cast<unsigned>(date.month()) - 1]).push_back(' ');
  append_padded(out, static_cast<int>(date.year()), 4);
  out.push_back(' ');
  append_padded(out, time.hours().count(), 2);
  out.push_back(':');
  append_padded(out, time.minutes().count(), 2);
  out.push_back(':');
  append_padded(out, time.seconds().count(), 2);
  out.append(" GMT");
  return out;
}

// The day name must be a valid one but is not checked against the date, as
// the date fields alone fix the instant.
bool parse_http_date(std::string_view text, std::time_t& out) {
  int weekday = 0;
  int day = 0;
  int month = 0;
  int year = 0;
  {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    Scanner s(text);
    std::tm tm{};
    if (s.one_of(short_days, weekday) && s.literal(", ") && s.digits(2, day) && s.literal(" ") &&
        s.one_of(months, month) && s.literal(" ") && s.digits(4, year) && s.literal(" ") && s.time_of_day(tm) &&
        s.literal(" GMT") && s.at_end()) {
      return finish(tm, year, month, day, out);
    }
  }
  {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
    Scanner s(text);
    std::tm tm{};
    if (s.one_of(long_days, weekday) && s.literal(", ") && s.digits(2, day) && s.literal("-") &&
        s.one_of(months, month) && s.literal("-") && s.digits(2, year) && s.literal(" ") && s.time_of_day(tm) &&
        s.literal(" GMT") && s.at_end()) {
      return finish(tm, expand_two_digit_year(year), month, day, out);
    }
  }
  {
    // asctime: "Sun Nov  6 08:49:37 1994".
    Scanner s(text);
    std::tm tm{};
    if (s.one_of(short_days, weekday) && s.literal(" ") && s.one_of(months, month) && s.literal(" ") &&
        s.padded_day(day) && s.literal(" ") && s.time_of_day(tm) && s.literal(" ") && s.digits(4, year) && s.at_end()) {
      return finish(tm, year, month, day, out);
    }
  }
  return false;
}

}  // namespace platform
