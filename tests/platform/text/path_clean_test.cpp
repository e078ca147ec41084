/*
 * Checks three text steps for URL paths: clean_path resolves dots and repeated slashes into a
 * rooted path, escape_path percent-encodes it, and html_escape makes text fit for markup. Each has
 * a table of exact results. Cleaning is also run twice to show that it settles at once, and path
 * escaping is tried on every byte value.
 */
#include "platform/text/path_clean.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::clean_path;
using platform::escape_path;
using platform::html_escape;

struct Case {
  std::string in;
  std::string want;
};

TEST(CleanPath, Table) {
  // Results start with "/" and end with one just for the root itself. A ".." with nothing left to
  // remove is dropped: in "/a/../../b" the first removes a, the second does nothing, and "/b"
  // remains. Percent escapes are not decoded, so "%2e%2e" is an ordinary name.
  const std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/b/..", "/a"},
      {"//x", "/x"},
      {"///x///y//", "/x/y"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/../../x/..", "/"},
      {"/a/../../b", "/b"},
      {"/./", "/"},
      {"/.", "/"},
      {".", "/"},
      {"..", "/"},
      {"/a/./b/", "/a/b"},
      {"/a/b/../c/./d", "/a/c/d"},
      {"/a/b/c/../../..", "/"},
      {"/service", "/service"},
      {"/service/", "/service"},
      {"/service/.", "/service"},
      {"//service", "/service"},
      {"/x/../service", "/service"},
      {"/./service/", "/service"},
      // Dots that are part of a longer segment are ordinary names.
      {"/...", "/..."},
      {"/a..b", "/a..b"},
      {"/.hidden/..x/x..", "/.hidden/..x/x.."},
      {"/a/.../..", "/a"},
      // Bytes other than "/" and "." are taken as they are.
      {"/caf\xC3\xA9/../\xE2\x82\xAC", "/\xE2\x82\xAC"},
      {"/\xFF\xFE/x", "/\xFF\xFE/x"},
      {"/a b/%2e%2e", "/a b/%2e%2e"},
      {"/a\\..\\b", "/a\\..\\b"},
      {std::string("/a\0b/../c", 9), "/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("in: " + c.in);
    EXPECT_EQ(clean_path(c.in), c.want);
  }
}

TEST(CleanPath, IsIdempotent) {
  // The last input climbs back to the root twice over: the leading ".." is dropped, a and b are
  // removed again, and "/c" is left.
  for (const char* in : {"", "a/b/../c/", "//x//.././y/", "/../a/./b/../../c"}) {
    SCOPED_TRACE(in);
    std::string once = clean_path(in);
    EXPECT_EQ(clean_path(once), once);
  }
}

TEST(EscapePath, Table) {
  // The characters ? and # are encoded so that they cannot start a query or fragment, and % so
  // that it is not read as an escape. Other text goes byte by byte: C3 A9 becomes %C3%A9.
  const std::vector<Case> cases = {
      {"", ""},
      {"/service", "/service"},
      {"/azAZ09-._~$&+,/:;=@", "/azAZ09-._~$&+,/:;=@"},
      {"/a b", "/a%20b"},
      {"/100%", "/100%25"},
      {"/x?y#z", "/x%3Fy%23z"},
      {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/!'()*[]", "/%21%27%28%29%2A%5B%5D"},
      {"/caf\xC3\xA9", "/caf%C3%A9"},
      {"/\xFF", "/%FF"},
      {std::string("/\0\x01\x1F\x7F", 5), "/%00%01%1F%7F"},
      {"/\t\r\n", "/%09%0D%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("in: " + c.in);
    EXPECT_EQ(escape_path(c.in), c.want);
  }
}

TEST(EscapePath, EveryByteOutsideTheSetIsEncoded) {
  const std::string stays = "-._~$&+,/:;=@";
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    char c = static_cast<char>(b);
    // Written as ranges on the int value, so neither the locale nor the sign of char plays a part.
    bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    std::string got = escape_path(std::string(1, c));
    if (alnum || stays.find(c) != std::string::npos) {
      EXPECT_EQ(got, std::string(1, c));
    } else {
      // The checks below index the text and cut it at position 1, so its size has to be right
      // first.
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0], '%');
      EXPECT_EQ(std::stoi(got.substr(1), nullptr, 16), b);
      // No lower-case hex digits: 0xFF must be %FF, not %ff.
      EXPECT_EQ(got.find_first_of("abcdef"), std::string::npos);
    }
  }
}

TEST(HtmlEscape, Table) {
  // An ampersand is replaced even where it already starts an entity, so "&amp;" becomes
  // "&amp;amp;" and a browser shows the original text again.
  const std::vector<Case> cases = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"&", "&amp;"},
      {"<a href=\"x\">", "&lt;a href=&#34;x&#34;&gt;"},
      {"it's", "it&#39;s"},
      {"&amp;", "&amp;amp;"},
      {"/caf\xC3\xA9?x=1&y=2", "/caf\xC3\xA9?x=1&amp;y=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("in: " + c.in);
    EXPECT_EQ(html_escape(c.in), c.want);
  }
}

}  // namespace
