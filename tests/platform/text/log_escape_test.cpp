/*
 * Checks append_log_escaped, which adds text to a log line with control characters, bidi controls
 * and broken UTF-8 made visible. A table fixes the exact output for chosen inputs, and a sweep
 * over all 65536 two-byte strings then checks rules that the output must keep whatever the input
 * was.
 */
#include "platform/text/log_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::string label;
  std::string raw;
  std::string logged;
};

// The "kept:" prefix makes every row also check that text already in the string is left alone.
std::string escaped(std::string_view text) {
  std::string out = "kept:";
  platform::append_log_escaped(out, text);
  return out;
}

TEST(LogEscape, ControlsBidiAndIllFormedUtf8) {
  const std::vector<Case> cases = {
      {"plain ASCII", "/a-b_c.d~e f!", "/a-b_c.d~e f!"},
      {"C0 controls and DEL", std::string("\x00\x01\t\n\r\x1b\x1f\x7f", 8), "\\x00\\x01\\x09\\x0a\\x0d\\x1b\\x1f\\x7f"},
      {"well-formed UTF-8 of every length", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"the first and last C1 controls", "\xc2\x80|\xc2\x9f", "\\u{0080}|\\u{009f}"},
      {"CSI and the 8-bit OSC",
       "\xc2\x9b"
       "2J\xc2\x9d",
       "\\u{009b}2J\\u{009d}"},
      {"just past the C1 block", "\xc2\xa0", "\xc2\xa0"},
      {"LRE to RLO", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
      {"LRI to PDI", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"neighbours of the bidi controls", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"stray continuation bytes",
       "a\x80\xbf"
       "b",
       "a\\x80\\xbfb"},
      {"bytes never in UTF-8", "\xc0\xc1\xf5\xff", "\\xc0\\xc1\\xf5\\xff"},
      {"overlong slash and overlong C1", "\xc0\xaf\xe0\x82\x9b", "\\xc0\\xaf\\xe0\\x82\\x9b"},
      {"overlong four-byte form", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"the last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"cut short at the end", "x\xe2\x80", "x\\xe2\\x80"},
      // A lead byte whose sequence breaks off gives way to what follows.
      {"cut short before ASCII", "\xe2\x80/\n", "\\xe2\\x80/\\x0a"},
      {"cut short before a C1 control", "\xe2\xc2\x85", "\\xe2\\u{0085}"},
      {"a backslash stays as it is", "\\x41", "\\x41"},
  };
  for (const Case& c : cases) {
    // The label goes with the failure because the raw bytes may not print.
    EXPECT_EQ(escaped(c.raw), "kept:" + c.logged) << c.label;
  }
}

TEST(LogEscape, OutputIsPrintableAsciiOrSafeUtf8) {
  // Every two-byte string: whatever comes in, no control byte and no
  // ill-formed UTF-8 comes out.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // This array has no final NUL, so the length 2 is passed along with it.
      const char raw[] = {static_cast<char>(a), static_cast<char>(b)};
      std::string out;
      platform::append_log_escaped(out, std::string_view(raw, 2));
      for (std::size_t i = 0; i < out.size(); ++i) {
        const auto byte = static_cast<unsigned char>(out[i]);
        // ASSERT ends the test at the first bad pair, where EXPECT could print thousands of
        // failures.
        ASSERT_FALSE(byte < 0x20 || byte == 0x7f) << a << ' ' << b;
        // A C1 control in UTF-8 is C2 followed by 80 to 9F.
        if (byte == 0xc2 && i + 1 < out.size()) {
          const auto next = static_cast<unsigned char>(out[i + 1]);
          ASSERT_FALSE(next >= 0x80 && next <= 0x9f) << a << ' ' << b;
        }
        // A lead byte must have a continuation byte, 10xxxxxx, right behind it. The pair C3 A9 may
        // come out unchanged, but C3 before 'x' has to be escaped. Looking one byte ahead is
        // enough, since two bytes of input hold no longer character.
        ASSERT_FALSE(byte >= 0xc0 && (i + 1 == out.size() || (static_cast<unsigned char>(out[i + 1]) & 0xc0) != 0x80))
            << "ill-formed output for " << a << ' ' << b;
      }
    }
  }
}

}  // namespace
