/*
 * Checks both directions of a small JSON layer: append_string writes a quoted string literal, and
 * decode_string_object reads an object whose members are strings. Writer rows go through
 * check_table and encode, which compare exact bytes. Two further tests hand the written text to
 * Boost.JSON as an independent judge, and the last test feeds it back to decode_string_object, so
 * that writer and reader are also held against each other.
 */
#include "platform/text/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace {

using platform::json::append_string;
using platform::json::decode_string_object;
using platform::json::StringMembers;

std::string encode(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

// Bytes shown as hex, so that a failing case names its input readably.
std::string hex_of(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned char, since a negative char would give a negative index into
  // digits. For example 0xC3 becomes "c3 ", from 0xC3 >> 4 = 12 and 0xC3 & 0x0F = 3.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 0x0F];
    out += ' ';
  }
  return out;
}

struct Case {
  std::string in;
  std::string want;  // without the surrounding quotes
};

// Adds the quotes that the rows leave out. A mismatch does not end the loop, so one run reports
// every failing row, each with its input in hex.
void check_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("in: " + hex_of(c.in));
    EXPECT_EQ(encode(c.in), "\"" + c.want + "\"");
  }
}

TEST(AppendString, EscapeRows) {
  check_table({
      {"", ""},
      {"plain text", "plain text"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\t", "\\t"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x08", "\\u0008"},
      {"\x0b", "\\u000b"},
      {"\x0c", "\\u000c"},
      {"\x1b", "\\u001b"},
      {"\x1f", "\\u001f"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xE2\x80\xA9", "\\u2029"},
      // Left as they are.
      {"'", "'"},
      {"\x7f", "\x7f"},
      {" ~/", " ~/"},
      {"'hello-world", "'hello-world"},
      {"a<b>&c\"d\\e\nf", "a\\u003cb\\u003e\\u0026c\\\"d\\\\e\\nf"},
  });
}

TEST(AppendString, EveryControlByte) {
  for (int b = 0; b < 0x20; ++b) {
    SCOPED_TRACE(b);
    std::string got = encode(std::string(1, static_cast<char>(b)));
    if (b == '\n' || b == '\r' || b == '\t') {
      // Quote, backslash, letter, quote: four characters. The exact letters are checked in
      // EscapeRows.
      EXPECT_EQ(got.size(), 4u);
    } else {
      char want[16];
      std::snprintf(want, sizeof want, "\"\\u%04x\"", b);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(AppendString, ValidMultibyteUnchanged) {
  // Many rows sit on the edges of what UTF-8 allows, so a decoder bound that is off by one turns a
  // valid character into a replacement or lets U+2028 and U+2029 spill over to their neighbours.
  check_table({
      {"caf\xC3\xA9", "caf\xC3\xA9"},            // U+00E9
      {"\xC2\x80", "\xC2\x80"},                  // U+0080, smallest two-byte
      {"\xDF\xBF", "\xDF\xBF"},                  // U+07FF
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},          // U+0800, smallest three-byte
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // U+20AC
      {"\xE2\x80\xA7", "\xE2\x80\xA7"},          // U+2027, next to U+2028
      {"\xE2\x80\xAA", "\xE2\x80\xAA"},          // U+202A, next to U+2029
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF, below the surrogates
      {"\xEE\x80\x80", "\xEE\x80\x80"},          // U+E000, above the surrogates
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},          // U+FFFD itself
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},          // U+FFFF
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},  // U+10000, smallest four-byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the largest
  });
}

TEST(AppendString, InvalidUtf8BytesBecomeReplacement) {
  // The replacement is written as an ASCII escape, whereas a real U+FFFD in the input passes
  // through as its three bytes.
  const std::string r = "\\ufffd";
  // One replacement stands for each bad byte, not for each broken sequence: E2 82 at the end gives
  // two. After a bad byte, reading goes on with the very next one, so in C3 C3 A9 the first C3 is
  // replaced and C3 A9 survives. The literal "a\x80" is split from "b" because a hex escape
  // swallows every hex digit that follows it.
  check_table({
      {"\x80", r},  // lone continuation byte
      {"\xBF", r},
      {"\xFF", r},  // never valid
      {"\xFE", r},
      {"\xF5\x80\x80\x80", r + r + r + r},  // lead above F4
      {"\xC0\x80", r + r},                  // overlong NUL
      {"\xC1\xBF", r + r},                  // overlong two-byte
      {"\xE0\x9F\xBF", r + r + r},          // overlong three-byte
      {"\xF0\x8F\xBF\xBF", r + r + r + r},  // overlong four-byte
      {"\xED\xA0\x80", r + r + r},          // U+D800, a surrogate
      {"\xED\xBF\xBF", r + r + r},          // U+DFFF
      {"\xF4\x90\x80\x80", r + r + r + r},  // U+110000
      {"\xC3", r},                          // cut short at the end
      {"\xE2\x82", r + r},
      {"\xF0\x9F\x98", r + r + r},
      {"\xC3x", r + "x"},  // cut short by ASCII
      {"\xE2\x82\x41", r + r + "A"},
      {"\xE2\x28\xA1", r + "(" + r},
      {"a\x80"
       "b",
       "a" + r + "b"},
      {"\xC3\xC3\xA9", r + "\xC3\xA9"},  // resynchronises on the next byte
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + r + r + "\xF0\x9F\x98\x80"},
      {"\x80<", r + "\\u003c"},
  });
}

TEST(AppendString, AppendsAfterExistingContent) {
  // The text already in out must survive, since callers build arrays and objects piece by piece
  // around these calls.
  std::string out = "[";
  append_string(out, "a");
  out += ',';
  append_string(out, "b");
  EXPECT_EQ(out, "[\"a\",\"b\"");
}

TEST(AppendString, RoundTripsThroughParser) {
  std::string all_ascii;
  // Stops at 0x7F because single bytes above that are not valid UTF-8 and would come back as
  // U+FFFD, not as themselves.
  for (int b = 0; b < 0x80; ++b) all_ascii += static_cast<char>(b);
  const std::vector<std::string> inputs = {
      "",
      all_ascii,
      "'hello-world TempContainer'",
      "<script>alert(\"x&y\")</script>",
      "line\nbreak\r\n\ttab\\",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
      "sep\xE2\x80\xA8par\xE2\x80\xA9"
      "end",
      std::string(10000, 'x') + "\x01" + std::string(10000, '<'),
  };
  for (const auto& in : inputs) {
    // The last input is 20001 bytes long, so the trace shows at most the first 64. On the empty
    // input substr(0, 64) is still valid and gives an empty string.
    SCOPED_TRACE("in: " + hex_of(in.substr(0, 64)));
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(encode(in), ec);
    // The test has to stop here on a parse error, because the lines below read v as a string.
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(v.is_string());
    EXPECT_EQ(std::string(v.as_string()), in);
  }
}

TEST(AppendString, InvalidInputStillGivesValidJson) {
  boost::system::error_code ec;
  // FF is never valid, C3 is cut short by z, and ED A0 80 encodes a surrogate and so counts as
  // three bad bytes. That makes two replacements before the z and three after it.
  boost::json::value v = boost::json::parse(encode("a\xFF\xC3z\xED\xA0\x80"), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(std::string(v.as_string()), "a" + r + r + "z" + r + r + r);
}

TEST(DecodeStringObject, Objects) {
  struct ObjectCase {
    std::string text;
    StringMembers want;
  };
  const std::vector<ObjectCase> cases = {
      {"{}", {}},
      {"{\"image\":\"hello-world\",\"name\":\"TempContainer\"}", {{"image", "hello-world"}, {"name", "TempContainer"}}},
      {" { \"name\" : \"b\" , \"image\" : \"a\" } \n", {{"name", "b"}, {"image", "a"}}},
      {"{\"k\":\"\\u003c\\n\\u00e9\\ud83d\\ude00\"}", {{"k", "<\n\xC3\xA9\xF0\x9F\x98\x80"}}},
      {"{\"\":\"\"}", {{"", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decode_string_object(c.text);
    // Ends the test before an empty optional would be dereferenced.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeStringObject, RejectsOtherText) {
  // The rows cover text that is no object, objects cut short, text after the closing brace,
  // members that are not strings, single quotes and invalid UTF-8. One bad member spoils the whole
  // object: {"a":"b","c":[]} gives nothing, not just the member a.
  const std::vector<std::string> texts = {
      "",
      "null",
      "[]",
      "\"text\"",
      "42",
      "{",
      "{\"a\":\"b\"",
      "{\"a\":\"b\"} x",
      "{\"a\":1}",
      "{\"a\":null}",
      "{\"a\":\"b\",\"c\":[]}",
      "{\"a\":{\"b\":\"c\"}}",
      "{\"a\":true}",
      "{'a':'b'}",
      "{\"a\":\"\xFF\"}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_string_object(text).has_value());
  }
}

TEST(DecodeStringObject, ReadsWhatAppendStringWrote) {
  // Both values hold characters that append_string escapes, so the comparison at the end fails if
  // the two functions disagree about an escape.
  const std::string image = "'hello-world <&>";
  const std::string name = "Temp\"Container\\'\n";
  std::string text = "{\"image\":";
  append_string(text, image);
  text += ",\"name\":";
  append_string(text, name);
  text += '}';
  auto got = decode_string_object(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (StringMembers{{"image", image}, {"name", name}}));
}

}  // namespace
