/*
 * Checks how a tool's message is made fit to show and how lines are indented, by comparing results
 * with tables of expected text. Each test walks its own table, passes each input to one function
 * and compares the whole result, so rows depend on neither order nor shared state. Escaping is
 * tested on short inputs and cutting on inputs around the limit, whose expected sizes follow from
 * the library's own constants.
 */
#include "platform/process/tool_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::indented_lines;
using platform::line_end_window;
using platform::shown_message_bytes;
using platform::shown_tool_message;

// The name serves only to label a failure. Input is a std::string, so it can carry NUL bytes when
// built with an explicit length.
struct Case {
  std::string name;
  std::string input;
  std::string shown;
};

TEST(ShownToolMessage, EscapesWhatIsNotPrintableUtf8) {
  // A doubled backslash in the expected text is one literal backslash: the input byte 0x1b comes
  // out as the four characters \x1b. A broken sequence is escaped byte by byte and must not
  // swallow what follows, so e2 82 before a line feed leaves that line feed in place. Input of
  // line feeds alone gives an empty result, with no line feed added.
  const std::vector<Case> cases = {
      {"nothing", "", ""},
      {"only line feeds", "\n\n", ""},
      {"one line feed is added", "Error: no such image", "Error: no such image\n"},
      {"final line feeds become one", "a\nb\n\n\n", "a\nb\n"},
      {"inner empty lines stay", "a\n\nb\n", "a\n\nb\n"},
      {"tab stays", "a\tb\n", "a\tb\n"},
      {"escape sequence and carriage return", "\x1b[31mred\r\n", "\\x1b[31mred\\x0d\n"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f\n"},
      {"a line feed in the middle of blanks", " \n ", " \n \n"},
      {"backslash as it is", "C:\\x41", "C:\\x41\n"},
      {"two, three and four byte characters", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xb3\n",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xb3\n"},
      {"C1 control", "a\xc2\x85z", "a\\xc2\\x85z\n"},
      {"last character before the C1 range", "\xc2\xa0", "\xc2\xa0\n"},
      {"line and paragraph separators", "\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa",
       "\\xe2\\x80\\xa8|\\xe2\\x80\\xa9|\xe2\x80\xaa\n"},
      {"byte that begins nothing", "\xff\xfe", "\\xff\\xfe\n"},
      {"stray continuation byte", "a\x80z", "a\\x80z\n"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf\n"},
      {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80\n"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80\n"},
      {"sequence cut short at the end", "ok \xe2\x82", "ok \\xe2\\x82\n"},
      {"sequence cut short by a line feed", "\xe2\x82\nnext", "\\xe2\\x82\nnext\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown_tool_message(c.input), c.shown);
  }
}

TEST(ShownToolMessage, LongMessagesAreCutAtALineEndElseAtACharacter) {
  const std::size_t limit = shown_message_bytes;
  // A line feed from here up to limit - 1 is taken as the cut and kept, so one at window_start
  // leaves window_start + 1 bytes. One at window_start - 1 is passed over and limit bytes stay.
  const std::size_t window_start = limit - line_end_window;
  // Filler of a given length with a line feed at the given places.
  auto text = [](std::size_t size, std::vector<std::size_t> line_feeds = {}) {
    std::string s(size, 'a');
    // Places must be below size, as operator[] does not check them.
    for (std::size_t at : line_feeds) s[at] = '\n';
    return s;
  };
  // A three-byte character starting at limit - 2 would end one byte past the limit, so the cut
  // moves back to limit - 2. Stray continuation bytes belong to no character, so there the cut
  // stays at the limit and one \x80 is shown.
  const std::vector<Case> cases = {
      {"exactly the limit", text(limit), text(limit) + "\n"},
      {"one byte over, no line feed", text(limit + 1), text(limit) + "\n"},
      {"line feed inside the window", text(5000, {100, 4000}), text(4001, {100, 4000})},
      {"line feed first in the window", text(5000, {window_start}), text(window_start + 1, {window_start})},
      {"line feed last before the limit", text(5000, {limit - 1}), text(limit, {limit - 1})},
      {"line feed just before the window", text(5000, {window_start - 1}), text(limit, {window_start - 1}) + "\n"},
      {"line feed just past the limit", text(5000, {limit}), text(limit) + "\n"},
      {"three-byte character across the limit", text(limit - 2) + "\xe2\x82\xac" + text(10), text(limit - 2) + "\n"},
      {"four-byte character across the limit", text(limit - 3) + "\xf0\x9f\x90\xb3" + text(10), text(limit - 3) + "\n"},
      {"character starting at the limit", text(limit) + "\xe2\x82\xac", text(limit) + "\n"},
      {"character ending at the limit", text(limit - 3) + "\xe2\x82\xac" + text(10),
       text(limit - 3) + "\xe2\x82\xac\n"},
      {"continuation bytes only across the limit", text(limit - 1) + "\x80\x80\x80\x80\x80",
       text(limit - 1) + "\\x80\n"},
      {"the limit counts the bytes written, not the escapes", std::string(5000, '\x01'),
       [&] {
         // Each kept byte becomes four characters, so the result is 4 * limit + 1 bytes long.
         std::string s;
         for (std::size_t i = 0; i < limit; ++i) s += "\\x01";
         return s + "\n";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown = shown_tool_message(c.input);
    // Comparing sizes first makes a wrong cut show as two numbers; the plain truth check below
    // avoids printing thousands of filler bytes.
    EXPECT_EQ(shown.size(), c.shown.size());
    EXPECT_TRUE(shown == c.shown);
  }
}

TEST(IndentedLines, EveryLineGetsTwoBlanks) {
  // An empty line is indented too, and a missing final line feed is added, but empty input stays
  // empty.
  const std::vector<Case> cases = {
      {"nothing", "", ""},
      {"one line", "a\n", "  a\n"},
      {"empty line inside", "a\n\nb\n", "  a\n  \n  b\n"},
      {"no final line feed", "a\nb", "  a\n  b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(indented_lines(c.input), c.shown);
  }
}

}  // namespace
