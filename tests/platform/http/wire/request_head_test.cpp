#include "platform/http/wire/request_head.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using platform::Request;
using platform::http::parsed_size;
using platform::http::parsed_size_bound;
using platform::http::read_head;
using platform::http::RequestParser;

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

std::size_t line_feeds(const std::string& head) {
  return static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
}

// The bytes the allocator has handed out and not had back, small blocks and
// mapped ones alike.
std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct BoundCase {
  const char* what;
  std::string head;
  std::size_t at_least;  // what the request surely holds on the heap
};

// The bound admits a head before it is parsed; what the parsed request then
// holds, as counted and as the allocator saw it, must never be more.
TEST(RequestHeadTest, TheBoundOfAParsedHeadIsNeverBelowWhatTheRequestHolds) {
  const std::string host = "Host: x\r\n";
  const std::vector<BoundCase> cases = {
      {"many tiny fields", "GET / HTTP/1.1\r\n" + host + repeated("a:b\r\n", 100'000) + "\r\n",
       100'000 * sizeof(platform::Headers::Field)},
      {"one long value", "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(900'000, 'v') + "\r\n\r\n", 900'000},
      {"names and values just too long to live inside their strings",
       "GET / HTTP/1.1\r\n" + host + repeated("abcdefghijklmnop: abcdefghijklmnop\r\n", 20'000) + "\r\n",
       20'000 * 2 * 17},
      {"a long absolute target with escapes and a query",
       "GET http://example.test/" + repeated("%41", 100'000) + "?" + std::string(50'000, 'q') +
           " HTTP/1.1\r\nHost: example.test\r\n\r\n",
       350'000 + 100'000 + 50'000},
      {"a long Host", "GET /p HTTP/1.1\r\nHost: " + std::string(200'000, 'h') + "\r\n\r\n", 2 * 200'000},
      {"an HTTP/1.0 request with no field", "GET /x HTTP/1.0\r\n\r\n", 0},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t lines = line_feeds(c.head);
    const std::size_t bound = parsed_size_bound(c.head, lines);
    const std::size_t before = heap_in_use();
    std::size_t held = 0;
    std::size_t allocated = 0;
    {
      Request request;
      request.remote_address = "[2001:db8::1]:54321";
      RequestParser parser(request);
      request.headers.reserve(lines);
      ASSERT_EQ(read_head(c.head, parser, request), "");
      held = parsed_size(request, lines);
      allocated = heap_in_use() - before;
    }
    EXPECT_GE(held, c.at_least);
    EXPECT_LE(held, bound);
    // The parser's own state lives in it; what the allocator has out
    // beyond the request is not more than the bound either.
    EXPECT_LE(allocated, bound);
  }
}

TEST(RequestHeadTest, AHeadThatIsNotServedKeepsOnlyItsRequestLineAndHost) {
  const std::string head = "GET /service?x=1 HTTP/1.1\r\nX-A: 1\r\nHost: h.test:3000\r\n" +
                           repeated("X-Padding: " + std::string(1000, 'p') + "\r\n", 500) + "\r\n";
  Request request;
  RequestParser parser(request);
  parser.keep_fields = false;
  ASSERT_EQ(read_head(head, parser, request), "");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/service");
  EXPECT_EQ(request.host, "h.test:3000");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_LT(parsed_size(request, 1), 1000u);

  // Its checks still hold: two Host fields are refused as ever.
  Request twice;
  RequestParser twice_parser(twice);
  twice_parser.keep_fields = false;
  EXPECT_EQ(read_head("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", twice_parser, twice), platform::http::reply_400);
}

}  // namespace
