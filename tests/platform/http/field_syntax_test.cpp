#include "platform/http/field_syntax.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::http::chunk_extensions_limit;
using platform::http::valid_chunk_extensions;
using platform::http::valid_host;

struct Case {
  std::string text;
  bool valid;
};

TEST(ChunkExtensions, Grammar) {
  const std::vector<Case> cases = {
      {"", true},
      {";a", true},
      {";a=b", true},
      {";a=b;c;d=e", true},
      {" ; a = b", true},
      {"\t;\ta\t=\tb", true},
      {";a=\"\"", true},
      {";a=\"x y\\\"z\\\\\"", true},
      {";a=\"tab\there\"", true},
      {";a=\"\\\t\"", true},
      {";name=\"\x80\xff\"", true},
      {";!#$%&'*+-.^_`|~09AZaz", true},
      {";a=b ;c", true},
      // Blanks only where BWS stands: not at the end of the line.
      {" ", false},
      {";a ", false},
      {";a=b\t", false},
      {";a=\"x\" ", false},
      // The shapes of the smuggling reports: a bare LF, CR or NUL in a
      // quoted value, and a quote that never closes.
      {";a=\"x\ny\"", false},
      {";a=\"x\ry\"", false},
      {std::string(";a=\"x\0y\"", 8), false},
      {";a=\"x\x7fy\"", false},
      {";a=\"x", false},
      {";a=\"x\\\"", false},
      {";a=\"x\\", false},
      {";a=\"\\\n\"", false},
      // Control bytes and separators outside a quoted string.
      {";a\n", false},
      {";a=b\r", false},
      {";a=b\x01", false},
      {";\x80", false},
      {"a", false},
      {";", false},
      {";;a", false},
      {";=b", false},
      {";a=", false},
      {";a==b", false},
      {";a=b=c", false},
      {";a b", false},
      {";a=b c", false},
      {";a=\"b\"c", false},
      {";a=b\"c\"", false},
      {";a/b", false},
      {";a=(b)", false},
      {";a=b,c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_chunk_extensions(c.text), c.valid) << '"' << c.text << '"';
  }
}

TEST(ChunkExtensions, LengthIsBounded) {
  // One long token value, and many short extensions: the bound is on the
  // bytes of the line, whatever their shape.
  const std::string prefix = ";a=";
  const std::string at_limit = prefix + std::string(chunk_extensions_limit - prefix.size(), 'v');
  EXPECT_TRUE(valid_chunk_extensions(at_limit));
  EXPECT_FALSE(valid_chunk_extensions(at_limit + "v"));

  std::string many;
  while (many.size() + 2 <= chunk_extensions_limit) many += ";x";
  EXPECT_TRUE(valid_chunk_extensions(many));
  EXPECT_FALSE(valid_chunk_extensions(many + ";x"));
  EXPECT_FALSE(valid_chunk_extensions(";a=\"" + std::string(100000, 'q') + "\""));
}

TEST(Host, Grammar) {
  const std::vector<Case> cases = {
      {"", true},
      {"localhost", true},
      {"localhost:3000", true},
      {"LOCALHOST:3000", true},
      {"example.org.", true},
      {"x:", true},
      {"x:0080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:3000", true},
      // Not a dotted address, but still a reg-name.
      {"127.0.0.256", true},
      {"1.2.3.4x", true},
      {"1.2.3.4.5:80", true},
      {"[::1]", true},
      {"[::1]:3000", true},
      {"[2001:db8::7]:80", true},
      {"[::ffff:192.0.2.1]", true},
      {"[1:2:3:4:5:6:7:8]", true},
      {"[v1.x:y]", true},
      {"[vF.a~!$&'()*+,;=:]", true},
      {"[V1.x]:80", true},
      {"a-b_c~d.e", true},
      {"%41%62", true},
      {"!$&'()*+,;=", true},
      {":80", true},
      // The shapes of the audit.
      {"u@x", false},
      {"@x", false},
      {"u:p@x:80", false},
      {"x/y", false},
      {"x:abc", false},
      {"[::1", false},
      {"[zz]:1", false},
      // More that a Host field can never hold.
      {"x?y", false},
      {"x#y", false},
      {"x y", false},
      {"x\ty", false},
      {" x", false},
      {"x:80 ", false},
      {"x:8:0", false},
      {"x:-1", false},
      {"x:+80", false},
      {"%4", false},
      {"%zz", false},
      {"x\"y", false},
      {"x\\y", false},
      {"x<y>", false},
      {"[]", false},
      {"[::1]x", false},
      {"[::1]:x", false},
      {"::1", false},
      {"[1:2:3:4:5:6:7:8:9]", false},
      {"[1::2::3]", false},
      {"[::1.2.3.04]", false},
      {"[::12345]", false},
      {"[v.x]", false},
      {"[v1.]", false},
      {"[fe80::1%25eth0]", false},
      {"\xc3\xa9.example", false},
      {std::string("x\0y", 3), false},
      {"x\r\ny", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_host(c.text), c.valid) << '"' << c.text << '"';
  }
}

}  // namespace
