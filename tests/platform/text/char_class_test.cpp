/*
 * Checks the ASCII character classes and small string helpers of text.hpp: hex digits, blanks,
 * letter case, HTTP tokens and the bracketed line. The class tests walk the bytes from all_bytes
 * and compare each answer with a rule spelled out in the test, while the string helpers run
 * through tables of input and expected output. The tests share no state and can run in any order.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/text.hpp"

namespace {

namespace text = platform::text;

// Every byte value once, so that a class is checked against all 256 and not
// only against the bytes a case table happens to name.
std::string all_bytes() {
  std::string out;
  // The counter is an int because an unsigned char can never reach 256, so the loop would not end.
  for (int b = 0; b < 256; ++b) out.push_back(static_cast<char>(b));
  return out;
}

TEST(CharClass, HexDigitsRoundTripInBothCases) {
  struct Case {
    unsigned value;
    char lower;
    char upper;
  };
  // The last row lies above 15 on purpose: just the low four bits count, so 0x1c gives the digit
  // for 0xc.
  const Case cases[] = {{0, '0', '0'}, {9, '9', '9'}, {10, 'a', 'A'}, {15, 'f', 'F'}, {0x1c, 'c', 'C'}};
  for (const Case& c : cases) {
    EXPECT_EQ(text::hex_digit(c.value), c.lower) << c.value;
    EXPECT_EQ(text::hex_digit(c.value, true), c.upper) << c.value;
    EXPECT_EQ(text::hex_value(c.lower), static_cast<int>(c.value & 0xf)) << c.value;
    EXPECT_EQ(text::hex_value(c.upper), static_cast<int>(c.value & 0xf)) << c.value;
  }
  // is_hex_digit holds for exactly the 22 digits hex_value reads.
  int digits = 0;
  for (char c : all_bytes()) {
    EXPECT_EQ(text::is_hex_digit(c), text::hex_value(c) >= 0) << static_cast<int>(c);
    digits += text::is_hex_digit(c) ? 1 : 0;
  }
  // Ten digits plus six letters in each of the two cases.
  EXPECT_EQ(digits, 22);
  // Starting from "%" shows that append_hex_byte adds to the string, and 0x0a shows that the
  // leading zero is kept.
  std::string out = "%";
  text::append_hex_byte(out, 0x0a);
  text::append_hex_byte(out, 0xfe, true);
  text::append_hex_byte(out, 0x7f);
  EXPECT_EQ(out, "%0aFE7f");
}

TEST(CharClass, BlanksAreTrimmedFromBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Space and tab are the blanks here. In "\r x" the carriage return is no blank, so it also
  // shields the space behind it.
  const Case cases[] = {
      {"", ""},       {" \t ", ""},           {"a", "a"},   {" \ta b\t ", "a b"}, {"\r x", "\r x"},
      {"x\n", "x\n"}, {"\v x \f", "\v x \f"}, {"  x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::trim_blanks(c.in), c.out) << '"' << c.in << '"';
}

TEST(CharClass, LetterCaseChangesAsciiLettersOnly) {
  for (char c : all_bytes()) {
    const auto u = static_cast<unsigned char>(c);
    const bool upper = u >= 'A' && u <= 'Z';
    const bool lower = u >= 'a' && u <= 'z';
    EXPECT_EQ(text::to_lower(c), upper ? static_cast<char>(u + 32) : c) << static_cast<int>(u);
    EXPECT_EQ(text::to_upper(c), lower ? static_cast<char>(u - 32) : c) << static_cast<int>(u);
  }
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  };
  // The marks @, [, ` and { sit right beside the letter ranges, so a bound that is off by one
  // shows up. The last row is UTF-8 for two accented letters, whose bytes must not change.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"GeT", "get", "GET"},
      {"a-Z_0@[`{", "a-z_0@[`{", "A-Z_0@[`{"},
      {"\xc3\x84\xc3\xa4", "\xc3\x84\xc3\xa4", "\xc3\x84\xc3\xa4"},
  };
  for (const Case& c : cases) {
    std::string lower = c.in;
    std::string upper = c.in;
    text::lower_in_place(lower);
    text::upper_in_place(upper);
    EXPECT_EQ(lower, c.lower) << c.in;
    EXPECT_EQ(upper, c.upper) << c.in;
    EXPECT_TRUE(text::iequals(c.in, c.upper)) << c.in;
  }
  // Each of these two pairs differs by 32, just as 'A' and 'a' do, so a comparison that merely
  // ignores that bit would wrongly call them equal.
  EXPECT_FALSE(text::iequals("@", "`"));
  EXPECT_FALSE(text::iequals("[", "{"));
  EXPECT_FALSE(text::iequals("ab", "abc"));
}

TEST(CharClass, TcharIsLettersDigitsAndFifteenMarks) {
  // The bytes RFC 9110 lists as delimiters, besides controls, blanks, DEL
  // and everything above it: none of them is a tchar.
  const std::string_view delimiters = "\"(),/:;<=>?@[\\]{}";
  int tchars = 0;
  for (char c : all_bytes()) {
    const auto u = static_cast<unsigned char>(c);
    const bool expected = u > 0x20 && u < 0x7f && delimiters.find(c) == std::string_view::npos;
    EXPECT_EQ(text::is_tchar(c), expected) << static_cast<int>(u);
    tchars += text::is_tchar(c) ? 1 : 0;
  }
  // The same 77 follows from the rule above: 94 bytes from 0x21 to 0x7e, less the 17 delimiters.
  EXPECT_EQ(tchars, 26 + 26 + 10 + 15);

  struct Case {
    std::string_view in;
    bool token;
  };
  // The last row passes its length because a plain literal would end at the NUL and leave "a",
  // which is a token.
  const Case cases[] = {
      {"Content-Type", true}, {"x!#$%&'*+-.^_`|~9", true}, {"", false},         {"a b", false},
      {"a:b", false},         {"name\r", false},           {"\xc3\xa4", false}, {std::string_view("a\0", 2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(text::is_token(c.in), c.token) << c.in;
}

TEST(CharClass, ABracketedLineSeparatesItemsByOneBlank) {
  struct Case {
    std::vector<std::string> items;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, "[]\n"},
      {{"a"}, "[a]\n"},
      {{"container", "run", "-d"}, "[container run -d]\n"},
      {{"123", "34", "125"}, "[123 34 125]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::bracketed_line(c.items), c.line);
}

}  // namespace
