/*
 * Checks parsing and writing of numbers, comma lists, ASCII letter case, the once-per-second text
 * cache and the wording of system errors. Each test stands alone and mostly compares a call with a
 * literal result.
 */
#include "platform/text/text.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/base/sys_error.hpp"

namespace {

namespace text = platform::text;

TEST(Text, DecimalNumbersAreWholeUnsignedAndWithinRange) {
  struct Case {
    std::string_view in;
    bool ok;
    std::uint64_t value;
  };
  // 18446744073709551615 is the largest 64-bit value, and one more must be refused, not wrapped to
  // 0. Leading zeros do not mean octal: "0042" is 42.
  const Case cases[] = {
      {"0", true, 0},
      {"0042", true, 42},
      {"18446744073709551615", true, 18446744073709551615u},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"+1", false, 0},
      {"-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1x", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    // The 7 is a marker: a refused text must leave out as it was.
    std::uint64_t out = 7;
    EXPECT_EQ(text::parse_decimal(c.in, out), c.ok) << c.in;
    EXPECT_EQ(out, c.ok ? c.value : 7u) << c.in;
  }
}

TEST(Text, TokensOfACommaListMatchInAnyCaseBetweenBlanks) {
  EXPECT_TRUE(text::list_has_token("close", "close"));
  // Items are split at commas, trimmed and then compared whole, so "closed" and "clo se" below do
  // not match.
  EXPECT_TRUE(text::list_has_token("keep-alive, \tClose ", "close"));
  EXPECT_TRUE(text::list_has_token(",,close,", "close"));
  EXPECT_FALSE(text::list_has_token("closed", "close"));
  EXPECT_FALSE(text::list_has_token("clo se", "close"));
  EXPECT_FALSE(text::list_has_token("", "close"));
  EXPECT_EQ(text::trim_blanks(" \t a b\t "), "a b");
  EXPECT_EQ(text::trim_blanks("\r x"), "\r x");
}

TEST(Text, LetterCaseAndDigitsAreAsciiOnly) {
  std::string s = "AbZ-\xc3\x84";
  text::lower_in_place(s);
  EXPECT_EQ(s, "abz-\xc3\x84");
  EXPECT_EQ(text::hex_value('0'), 0);
  EXPECT_EQ(text::hex_value('f'), 15);
  EXPECT_EQ(text::hex_value('F'), 15);
  EXPECT_EQ(text::hex_value('g'), -1);
  EXPECT_EQ(text::hex_value('\0'), -1);
  std::string n = "n=";
  text::append_number(n, 255);
  // Base 16 gives lower-case digits and no prefix.
  text::append_number(n, 255, 16);
  EXPECT_EQ(n, "n=255ff");
}

TEST(Text, APerSecondTextIsMadeOncePerSecond) {
  text::PerSecondText cache;
  int made = 0;
  auto format = [&made](std::time_t t) {
    ++made;
    return std::to_string(t);
  };
  // The first call formats, the second reuses the text for the same second, and 101 formats again.
  // Three calls therefore make two texts.
  EXPECT_EQ(cache.at(100, format), "100");
  EXPECT_EQ(cache.at(100, format), "100");
  EXPECT_EQ(cache.at(101, format), "101");
  EXPECT_EQ(made, 2);
}

TEST(SysError, TextIsTheSystemsInLowerCase) {
  EXPECT_EQ(platform::sys_error_text(EADDRINUSE), "address already in use");
  EXPECT_EQ(platform::sys_error_text(EMFILE), "too many open files");
  // A number the system has no message for falls back to the number itself.
  EXPECT_EQ(platform::sys_error_text(99999), "errno 99999");
}

}  // namespace
