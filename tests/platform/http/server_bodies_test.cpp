// The server's handling of request bodies: streamed, skipped, unread, continued.

#include "platform/http/server_fixture.hpp"

namespace server_test {

TEST_F(HttpServerTest, LargeBodyIsStreamedToTheHandler) {
  constexpr std::size_t size = 5 * 1024 * 1024;
  const std::string body = pattern(size);
  std::uint32_t sum = 0;
  for (char ch : body) sum = sum * 31 + static_cast<unsigned char>(ch);
  const std::string expected = std::to_string(size) + " " + std::to_string(sum);

  // The handler reads the first mebibyte before the rest has been sent.
  RawClient c(port());
  c.send("POST /count?signal=1 HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  c.send(std::string_view(body).substr(0, 1 << 20));
  auto read_started = routes_.first_mebibyte_read.get_future();
  ASSERT_EQ(read_started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  c.send(std::string_view(body).substr(1 << 20));
  ParsedResponse r = test_support::read_response(c.fd());
  EXPECT_EQ(r.body, expected);

  // The same body in chunks of varying sizes.
  std::string chunked = "POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0, step = 1; at < size; at += step, step = step * 7 % 70001 + 1) {
    step = std::min(step, size - at);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", step);
    chunked.append(line).append(body, at, step).append("\r\n");
  }
  chunked.append("0\r\n\r\n");
  std::thread sender([&] { c.send(chunked); });
  ParsedResponse again = test_support::read_response(c.fd());
  sender.join();
  EXPECT_EQ(again.body, expected);
}

// A client socket with small segments and a small send buffer, connected to
// port on the loopback address; -1 on a failure.
int connect_with_small_segments(std::uint16_t port, int segment, int send_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Small segments from a small send buffer make the server's reads short and
// every wait for readiness real: the body arrives a few segments at a time,
// chunk lines and data split at every boundary of the server's input buffer,
// and the handler's reads land on both sides of the size read straight from
// the socket. Each body must arrive whole, on one connection after another.
// The server's receive buffer keeps its size: shrunk, the kernel's probes of
// a closed window back off to seconds, which says nothing of the server.
TEST_F(HttpServerTest, BodiesThroughSmallSocketBuffersArriveWhole) {
  struct Case {
    std::size_t chunk;  // 0: by Content-Length
    std::size_t piece;  // the handler's read size
  };
  const std::vector<Case> cases = {
      {0, 1},        {0, 4095},      {0, 4096},  {0, 65536},    {1, 4096},      {2, 7},           {15, 65536},
      {16383, 4096}, {16384, 65536}, {16385, 1}, {16390, 4096}, {70001, 65536}, {262144, 100000},
  };
  constexpr std::size_t size = 384 * 1024;
  const std::string body = pattern(size);
  std::uint32_t sum = 0;
  for (char ch : body) sum = sum * 31 + static_cast<unsigned char>(ch);
  const std::string expected = std::to_string(size) + " " + std::to_string(sum);
  const int fd = connect_with_small_segments(port(), 1000, 8192);
  ASSERT_GE(fd, 0);
  for (const Case& k : cases) {
    SCOPED_TRACE("chunk " + std::to_string(k.chunk) + ", piece " + std::to_string(k.piece));
    std::string request = "POST /count?piece=" + std::to_string(k.piece) + " HTTP/1.1\r\nHost: t\r\n";
    if (k.chunk == 0) {
      request += "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    } else {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < size; at += k.chunk) {
        const std::size_t step = std::min(k.chunk, size - at);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", step);
        request.append(line).append(body, at, step).append("\r\n");
      }
      request.append("0\r\n\r\n");
    }
    std::size_t sent = 0;
    std::thread sender([&] {
      while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    });
    ParsedResponse r = test_support::read_response(fd);
    sender.join();
    EXPECT_EQ(sent, request.size());
    ASSERT_TRUE(r.complete) << r.raw;
    EXPECT_EQ(r.body, expected);
  }
  ::close(fd);
}

// A handler that wants no body has it read to its end and dropped, keeping
// none of it, up to a mebibyte; a body whose framing is broken, or one past
// that size, is never acted on: the server answers it 400 or 413 and closes.
TEST_F(HttpServerTest, SkippedBodiesAreCheckedToTheirEnd) {
  struct Case {
    std::string name;
    std::string request;
    int status;  // 200: read whole, and acted on
    bool continued = false;
  };
  std::string chunks;  // a mebibyte in chunks of a kibibyte
  for (int i = 0; i < 1024; ++i) chunks.append("400\r\n").append(1024, 'c').append("\r\n");
  const std::string chunked = "POST /skip HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string by_length = "POST /skip HTTP/1.1\r\nHost: t\r\nContent-Length: ";
  const std::vector<Case> cases = {
      {"a mebibyte in chunks", chunked + chunks + "0\r\n\r\n", 200},
      {"a mebibyte by length", by_length + "1048576\r\n\r\n" + pattern(1 << 20), 200},
      {"waiting for 100 Continue", by_length + "5\r\nExpect: 100-continue\r\n\r\nhello", 200, true},
      {"no body", "POST /skip HTTP/1.1\r\nHost: t\r\n\r\n", 200},
      {"a bad chunk size after a mebibyte", chunked + chunks + "q\r\n\r\n", 400},
      {"chunk data past its size", chunked + "3\r\nabcdef\r\n0\r\n\r\n", 400},
      {"a trailer that never ends", chunked + "0\r\n" + std::string(100000, 't'), 400},
      {"a byte past a mebibyte by length", by_length + "1048577\r\n\r\n" + pattern((1 << 20) + 1), 413},
      {"a byte past a mebibyte in chunks", chunked + chunks + "1\r\nx\r\n0\r\n\r\n", 413},
      // No word to send a body that would be refused.
      {"past a mebibyte, waiting for 100 Continue", by_length + "2097152\r\nExpect: 100-continue\r\n\r\n", 413},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int before = routes_.skipped_whole.load();
    RawClient c(port());
    std::thread sender([&] { c.send(k.request); });
    ParsedResponse r = test_support::read_response(c.fd());
    // A client that waits for the word to send hears it first.
    EXPECT_EQ(r.status == 100, k.continued);
    if (r.status == 100) r = test_support::read_response(c.fd());
    if (!r.complete) {
      ADD_FAILURE() << "no whole answer: " << r.raw;
      ::shutdown(c.fd(), SHUT_RDWR);
      sender.join();
      continue;
    }
    if (k.status == 200) {
      sender.join();
      EXPECT_EQ(r.body, "acted");
      EXPECT_EQ(routes_.skipped_whole.load(), before + 1);
      // The body was read to its end: the connection serves the next request.
      c.send("GET /text?n=3 HTTP/1.1\r\nHost: t\r\n\r\n");
      EXPECT_EQ(test_support::read_response(c.fd()).body, "abc");
    } else {
      EXPECT_EQ(r.status, k.status);
      EXPECT_EQ(header_or(r, "Connection"), "close");
      EXPECT_EQ(routes_.skipped_whole.load(), before);
      EXPECT_EQ(c.read_all(), "");
      c.close();
      sender.join();
    }
  }
}

// A body too large to drop is refused where it passes the limit, without
// waiting for its end: by its length before a byte of it has come, in
// chunks once they pass it while the client holds back the rest. The client
// reads the 413 whole, then the close, with no reset.
TEST_F(HttpServerTest, BodiesTooLargeToDropAreRefusedWithoutWaitingForTheirEnd) {
  std::string chunks;  // a mebibyte and 64 KiB in chunks, never ended
  for (int i = 0; i < 1024 + 64; ++i) chunks.append("400\r\n").append(1024, 'c').append("\r\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a length of a gibibyte", "POST /skip HTTP/1.1\r\nHost: t\r\nContent-Length: 1073741824\r\n\r\n"},
      {"chunks past the limit", "POST /skip HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks},
  };
  for (const auto& [name, sent] : cases) {
    SCOPED_TRACE(name);
    const int before = routes_.skipped_whole.load();
    RawClient c(port());
    ASSERT_TRUE(c.send_while_reading(sent));
    ASSERT_TRUE(c.read_to_close()) << c.received();
    EXPECT_FALSE(c.reset());
    ParsedResponse r = test_support::parse_responses(c.received()).at(0);
    EXPECT_EQ(r.status_line, "HTTP/1.1 413 Content Too Large");
    EXPECT_EQ(r.body, "413 Content Too Large");
    EXPECT_EQ(header_or(r, "Connection"), "close");
    EXPECT_EQ(routes_.skipped_whole.load(), before);
  }
}

TEST_F(HttpServerTest, UnreadBodiesAreDroppedOrEndTheConnection) {
  struct Case {
    std::string name;
    std::string request;
    bool stays_open;
  };
  std::string chunks;
  for (int i = 0; i < 300; ++i) chunks.append("400\r\n").append(1024, 'c').append("\r\n");
  const std::vector<Case> cases = {
      {"small known rest", "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + pattern(100000),
       true},
      {"small chunked body",
       "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks.substr(0, 100 * 1031) +
           "0\r\n\r\n",
       true},
      {"announced gigabyte", "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000\r\n\r\n" + pattern(1000),
       false},
      {"endless chunked body", "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
       false},
      {"expectation never met",
       "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(port());
    std::thread sender([&] { c.send(k.request); });
    ParsedResponse r = test_support::read_response(c.fd());
    sender.join();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "ok");
    if (k.stays_open) {
      EXPECT_EQ(header_or(r, "Connection"), "<none>");
      c.send(get("/text?n=2"));
      EXPECT_EQ(test_support::read_response(c.fd()).body, "ab");
    } else {
      EXPECT_EQ(header_or(r, "Connection"), "close");
      EXPECT_EQ(c.read_all(), "");
    }
  }
  std::string later = exchange(get("/text?n=1", "1.1", "Connection: close\r\n"));
  EXPECT_EQ(later.substr(later.size() - 1), "a");
}

TEST_F(HttpServerTest, ContinueIsSentOnlyWhenTheBodyIsRead) {
  RawClient c(port());
  c.send("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.read_exact(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("0123456789");
  ParsedResponse r = test_support::read_response(c.fd());
  EXPECT_EQ(r.body.substr(0, 3), "10 ");

  std::string refused =
      exchange("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << refused;
}

}  // namespace server_test
