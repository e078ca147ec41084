/*
 * Checks durations as text, local RFC 3339 times, and HTTP dates in both directions. Expected
 * instants come from utc, which does not depend on the time zone. Tests that need a certain zone
 * use the LocalZone fixture, because TZ belongs to the whole process and would otherwise leak into
 * later tests; they call use_zone before formatting anything.
 */
#include "platform/text/time_format.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::format_duration;
using platform::format_http_date;
using platform::format_rfc3339_local;
using platform::parse_http_date;

// Takes the date as it is written and shifts it to what tm holds: years since 1900 and months from
// 0, so November 2021 becomes 121 and 10. timegm reads the fields as UTC, while mktime would apply
// the zone that some tests change.
std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

TEST(FormatDuration, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Below one second a single unit is used, the largest that gives at least 1: 1500ns is "1.5µs".
  // From one second on, leading zero units are left out but later ones stay, so one hour is
  // "1h0m0s". Fractions lose their trailing zeros: 123040ms is 2m and 3.04s. The smallest value
  // has a magnitude one above the largest, hence 808 against 807 at the end, and cannot simply be
  // negated.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {12345us, "12.345ms"},
      {1000001ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1000000001ns, "1.000000001s"},
      {59900ms, "59.9s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {123040ms, "2m3.04s"},
      {3599s, "59m59s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {25h + 3min + 7s + 250ms, "25h3m7.25s"},
      {-1ns, "-1ns"},
      {-1500ns, "-1.5\u00b5s"},
      {-12345us, "-12.345ms"},
      {-(2min + 3040ms), "-2m3.04s"},
      {-1h, "-1h0m0s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.count());
    EXPECT_EQ(format_duration(c.d), c.want);
  }
}

// Spells out the UTF-8 bytes, because the Greek letter mu, CE BC, looks the same.
TEST(FormatDuration, MicroSignIsU00B5) { EXPECT_EQ(format_duration(2us), "2\xC2\xB5s"); }

// Runs each test in a time zone set through TZ and puts the old one back.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the text, since the pointer from getenv may no longer hold once setenv has run.
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Needed after either branch, or the C library would go on using the zone of the test.
    tzset();
  }
  // Sets TZ, replacing any old value, and makes the C library read it again.
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty string: the first has
  // to be unset again.
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, Rfc3339InSeveralZones) {
  struct Case {
    const char* tz;
    std::time_t t;
    std::string want;
  };
  // In these TZ strings the sign is the reverse of the printed one: the number is what must be
  // added to local time to reach UTC. "XST-2" is thus two hours ahead, and 08:20:30 UTC prints as
  // 10:20:30+02:00. "NST3:30" is behind, which takes 03:29:59 on New Year's Day back into the old
  // year. A zero offset prints as Z.
  const std::vector<Case> cases = {
      {"UTC0", utc(2021, 11, 5, 10, 20, 30), "2021-11-05T10:20:30Z"},
      {"XST-2", utc(2021, 11, 5, 8, 20, 30), "2021-11-05T10:20:30+02:00"},
      {"EST5", utc(2021, 11, 5, 15, 20, 30), "2021-11-05T10:20:30-05:00"},
      {"IST-5:30", utc(2021, 11, 5, 4, 50, 30), "2021-11-05T10:20:30+05:30"},
      {"NST3:30", utc(2021, 1, 1, 3, 29, 59), "2020-12-31T23:59:59-03:30"},
      {"UTC0", utc(1999, 1, 2, 3, 4, 5), "1999-01-02T03:04:05Z"},
      {"XST-2", utc(2021, 12, 31, 23, 0, 0), "2022-01-01T01:00:00+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    use_zone(c.tz);
    EXPECT_EQ(format_rfc3339_local(c.t), c.want);
  }
}

TEST_F(LocalZone, Rfc3339FollowsDaylightSaving) {
  // Central European rules: +01:00 in winter, +02:00 in summer.
  use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Both instants are noon UTC in the same zone, so the offset has to be worked out for each
  // instant and not once for the zone.
  EXPECT_EQ(format_rfc3339_local(utc(2021, 1, 15, 12, 0, 0)), "2021-01-15T13:00:00+01:00");
  EXPECT_EQ(format_rfc3339_local(utc(2021, 7, 15, 12, 0, 0)), "2021-07-15T14:00:00+02:00");
}

TEST_F(LocalZone, HttpDateIgnoresLocalZone) {
  use_zone("XST-2");
  // If local time slipped in, the hour would read 10 here, and parsing the text below would be two
  // hours off.
  EXPECT_EQ(format_http_date(utc(1994, 11, 6, 8, 49, 37)), "Sun, 06 Nov 1994 08:49:37 GMT");
  std::time_t t = 0;
  ASSERT_TRUE(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT", t));
  EXPECT_EQ(t, utc(1994, 11, 6, 8, 49, 37));
}

TEST(HttpDate, Format) {
  struct Case {
    std::time_t t;
    std::string want;
  };
  // Covers the epoch, a leap day in a century year that is divisible by 400, and single digits
  // that need a leading zero.
  const std::vector<Case> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {utc(1994, 11, 6, 8, 49, 37), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {utc(2000, 2, 29, 23, 59, 59), "Tue, 29 Feb 2000 23:59:59 GMT"},
      {utc(2024, 12, 25, 7, 5, 3), "Wed, 25 Dec 2024 07:05:03 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_http_date(c.t), c.want);
  }
}

TEST(HttpDate, ParsesTheThreeForms) {
  const std::time_t want = utc(1994, 11, 6, 8, 49, 37);
  // One instant in the fixed form, the RFC 850 form and the asctime form, the last with its day
  // padded by a blank or a zero. The 94 reads as 1994 as long as 2094 lies more than 50 years
  // ahead.
  const std::vector<std::string> texts = {
      "Sun, 06 Nov 1994 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37 GMT",
      "Sun Nov  6 08:49:37 1994",
      "Sun Nov 06 08:49:37 1994",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::time_t t = 0;
    ASSERT_TRUE(parse_http_date(text, t));
    EXPECT_EQ(t, want);
  }
}

TEST(HttpDate, ParseRoundTripsFormat) {
  for (std::time_t t :
       {std::time_t{0}, utc(2000, 2, 29, 12, 0, 0), utc(2038, 1, 19, 3, 14, 8), utc(2099, 12, 31, 23, 59, 59)}) {
    SCOPED_TRACE(t);
    // Starts at -1 so that the epoch row, whose right answer is 0, cannot pass unless a value was
    // really stored.
    std::time_t back = -1;
    ASSERT_TRUE(parse_http_date(format_http_date(t), back));
    EXPECT_EQ(back, t);
  }
}

TEST(HttpDate, Rfc850TwoDigitYearIsNeverFarFuture) {
  // Years are read as the latest with those digits no more than 50 years on.
  std::time_t t = 0;
  // When 70 reads as 2070, January 1st is a Wednesday, so this also needs a parser that does not
  // hold the day name against the date.
  ASSERT_TRUE(parse_http_date("Thursday, 01-Jan-70 00:00:00 GMT", t));
  std::tm now{};
  std::time_t current = std::time(nullptr);
  gmtime_r(&current, &now);
  std::tm got{};
  gmtime_r(&t, &got);
  int year = got.tm_year + 1900;
  EXPECT_EQ(year % 100, 70);
  EXPECT_LE(year, now.tm_year + 1900 + 50);
  // The two bounds span exactly 100 years, so just one year ending in 70 fits. With a clock in
  // 2024 they allow 1975 to 2074, which gives 2070.
  EXPECT_GT(year, now.tm_year + 1900 + 50 - 100);
}

TEST(HttpDate, RejectsMalformed) {
  // Case, padding, blanks and length must all match one of the three forms exactly, and parts of
  // different forms do not mix. The second is 61 because 60 is allowed for leap seconds. The year
  // 2100 is divisible by 100 but not by 400, so it has no 29 February.
  const std::vector<std::string> texts = {
      "",
      "Sun, 06 Nov 1994 08:49:37",         // no zone
      "Sun, 06 Nov 1994 08:49:37 UTC",     // wrong zone
      "Sun, 06 Nov 1994 08:49:37 GMT ",    // trailing blank
      " Sun, 06 Nov 1994 08:49:37 GMT",    // leading blank
      "Sun, 6 Nov 1994 08:49:37 GMT",      // one-digit day
      "Sun, 06 nov 1994 08:49:37 GMT",     // month case
      "sun, 06 Nov 1994 08:49:37 GMT",     // day-name case
      "Sun, 06 Nov 94 08:49:37 GMT",       // two-digit year in the fixed form
      "Sun, 06 Nov 1994 8:49:37 GMT",      // one-digit hour
      "Sun, 06 Nov 1994 24:00:00 GMT",     // hour out of range
      "Sun, 06 Nov 1994 08:60:00 GMT",     // minute out of range
      "Sun, 06 Nov 1994 08:49:61 GMT",     // second out of range
      "Sun, 31 Nov 1994 08:49:37 GMT",     // no such day
      "Tue, 29 Feb 2100 08:49:37 GMT",     // not a leap year
      "Sun, 00 Nov 1994 08:49:37 GMT",     // day zero
      "Xyz, 06 Nov 1994 08:49:37 GMT",     // no such day name
      "Sun, 06 Foo 1994 08:49:37 GMT",     // no such month
      "Sun 06 Nov 1994 08:49:37 GMT",      // missing comma
      "Sun,  06 Nov 1994 08:49:37 GMT",    // double blank
      "Sun, 06 Nov 1994 08:49:37 GMTX",    // junk after zone
      "Sun, 06 Nov 1994 08:49:3x GMT",     // non-digit
      "Sun, +6 Nov 1994 08:49:37 GMT",     // sign in a number
      "Sun, 06-Nov-94 08:49:37 GMT",       // short day name in RFC 850 form
      "Sunday, 06-Nov-1994 08:49:37 GMT",  // four-digit year in RFC 850 form
      "Sunday, 06 Nov 1994 08:49:37 GMT",  // long day name in fixed form
      "Sun Nov 6 08:49:37 1994",           // asctime day without padding
      "Sun Nov  6 08:49:37 94",            // asctime short year
      "Sun Nov  6 08:49:37 1994 GMT",      // asctime with zone
      "Sun Nov   6 08:49:37 1994",         // asctime extra blank
      "1994-11-06T08:49:37Z",              // another format
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::time_t t = 12345;
    EXPECT_FALSE(parse_http_date(text, t));
  }
}

TEST(HttpDate, AcceptsLeapSecond) {
  std::time_t t = 0;
  ASSERT_TRUE(parse_http_date("Sat, 31 Dec 2016 23:59:60 GMT", t));
  // Unix time has no number of its own for a leap second, so 23:59:60 lands on the following
  // midnight.
  EXPECT_EQ(t, utc(2017, 1, 1, 0, 0, 0));
}

}  // namespace
