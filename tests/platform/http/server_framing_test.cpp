// The server's framing of responses: lengths, chunks, sniffed types, pipelining.

#include "platform/http/server_fixture.hpp"

namespace server_test {

// Checks how a client can tell where each answer ends: by a length, by chunks or by the close of
// the connection. The tests send requests to the fixture's handler, whose query sets how much is
// written and in how many writes, and compare the framing fields and the body with a table. Many
// then send another request on the same connection, or read on to its close, because a framing
// mistake shows up in the bytes that follow. The first test compares a whole answer byte for byte,
// taking only the date from the answer itself.
TEST_F(HttpServerTest, SmallResponseIsOneFramedMessageWithDateAndSniffedType) {
  RawClient c(port());
  c.send(get("/text?n=5"));
  ParsedResponse r = test_support::read_response(c.fd());
  ASSERT_TRUE(r.complete);
  std::string date = header_or(r, "Date");
  EXPECT_TRUE(has_shape(date, "Aaa, 00 Aaa 0000 00:00:00 GMT")) << date;
  EXPECT_EQ(r.raw, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + date +
                       "\r\nContent-Length: 5\r\n\r\nabcde");
}

// The hold-back decides the framing: up to 2048 bytes get a length, more go
// out chunked to HTTP/1.1 peers and until the close to HTTP/1.0 peers.
TEST_F(HttpServerTest, FramingFollowsHoldBackAndVersion) {
  struct Case {
    std::string target;
    std::string version;
    bool keep_alive_asked;  // HTTP/1.0 "Connection: keep-alive"
    std::size_t size;
    std::string length;  // expected Content-Length, or <none>
    bool chunked;
    std::string connection;  // expected Connection field, or <none>
    bool stays_open;
  };
  // The rows of 2048 and 2049 bytes stand on both sides of the limit, and /pieces shows that the
  // total counts, not the size of one write. HTTP/1.0 knows no chunks, so the last row is closed
  // although the client asked to keep the connection: 5000 bytes without a length have no other
  // end.
  const std::vector<Case> cases = {
      {"/text?n=0", "1.1", false, 0, "0", false, "<none>", true},
      {"/text?n=2048", "1.1", false, 2048, "2048", false, "<none>", true},
      {"/pieces?n=2048", "1.1", false, 2048, "2048", false, "<none>", true},
      {"/text?n=2049", "1.1", false, 2049, "<none>", true, "<none>", true},
      {"/pieces?n=100000", "1.1", false, 100000, "<none>", true, "<none>", true},
      // Past the hold-back the body waits with the head while it fits one
      // send, and goes out as soon as it does not.
      {"/pieces?n=16300", "1.1", false, 16300, "<none>", true, "<none>", true},
      {"/pieces?n=16400", "1.1", false, 16400, "<none>", true, "<none>", true},
      {"/text?n=16384", "1.1", false, 16384, "<none>", true, "<none>", true},
      {"/text?n=70000", "1.1", false, 70000, "<none>", true, "<none>", true},
      {"/text?n=20000", "1.0", false, 20000, "<none>", false, "close", false},
      {"/text?n=2048", "1.0", false, 2048, "2048", false, "close", false},
      {"/text?n=2049", "1.0", false, 2049, "<none>", false, "close", false},
      {"/text?n=2048", "1.0", true, 2048, "2048", false, "keep-alive", true},
      {"/pieces?n=5000", "1.0", true, 5000, "<none>", false, "close", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target + " HTTP/" + k.version + (k.keep_alive_asked ? " keep-alive" : ""));
    RawClient c(port());
    c.send(get(k.target, k.version, k.keep_alive_asked ? "Connection: keep-alive\r\n" : ""));
    ParsedResponse r = test_support::read_response(c.fd());
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, text_of_size(k.size));
    EXPECT_EQ(header_or(r, "Content-Length"), k.length);
    EXPECT_EQ(r.chunked, k.chunked);
    EXPECT_EQ(header_or(r, "Connection"), k.connection);
    // A second answer read whole from the same connection shows that the first ended exactly where
    // its framing said.
    if (k.stays_open) {
      c.send(get("/text?n=3", k.version, k.keep_alive_asked ? "Connection: keep-alive\r\n" : ""));
      ParsedResponse next = test_support::read_response(c.fd());
      EXPECT_TRUE(next.complete);
      EXPECT_EQ(next.body, "abc");
    } else {
      // Nothing may follow the body, and the read returns only once the server has closed.
      EXPECT_EQ(c.read_all(), "");
    }
  }
}

TEST_F(HttpServerTest, ContentTypeIsSniffedOnlyWhenTheHandlerSetNone) {
  struct Case {
    std::string target;
    std::string type;
  };
  // The row of 3000 bytes in pieces must be sniffed from what was held back, not from the whole
  // body. The empty body has nothing to sniff and gets no type.
  const std::vector<Case> cases = {
      {"/text?n=10", "text/plain; charset=utf-8"},
      {"/pieces?n=3000", "text/plain; charset=utf-8"},
      {"/html", "text/html; charset=utf-8"},
      {"/typed", "application/json"},
      {"/text?n=0", "<none>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    RawClient c(port());
    c.send(get(k.target));
    ParsedResponse r = test_support::read_response(c.fd());
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(header_or(r, "Content-Type"), k.type);
    // The comparison above sees a single value, so this one catches a sniffed type added beside
    // the handler's own. Zero is allowed for the empty body.
    EXPECT_LE(r.headers.get_all("Content-Type").size(), 1u);
  }
}

TEST_F(HttpServerTest, ContentLengthSetByTheHandlerIsHonoured) {
  RawClient c(port());
  // 5000 bytes are past the hold-back and would go out chunked if the handler had not named the
  // length.
  c.send(get("/length?n=5000&write=5000"));
  ParsedResponse r = test_support::read_response(c.fd());
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.headers.get_all("Content-Length").size(), 1u);
  EXPECT_EQ(header_or(r, "Content-Length"), "5000");
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.body, text_of_size(5000));

  // A body that stops short of its length can only be ended by the close.
  c.send(get("/length?n=100&write=10"));
  // The request did not ask for a close, so this read returns only because the server ends the
  // connection after 10 of the 100 promised bytes.
  std::string rest = c.read_all();
  EXPECT_NE(rest.find("Content-Length: 100\r\n"), std::string::npos);
  // The answer must end with the 10 bytes written: no padding and no error text may come after
  // them.
  EXPECT_EQ(rest.substr(rest.size() - 10), text_of_size(10));
}

TEST_F(HttpServerTest, SendFileFramesLikeWrittenBytes) {
  // The names must match those that /file builds from its size parameter, so 100 gives "f100". One
  // size lies below the hold-back and one above it.
  for (std::size_t size : {100u, 10000u}) files_.write("f" + std::to_string(size), pattern(size));
  struct Case {
    std::string target;
    std::string version;
    std::size_t size;
    std::string length;
    bool chunked;
  };
  // The same 10000 bytes are framed in three ways: chunked, by the length that length=1 makes the
  // handler set, and by the close for HTTP/1.0.
  const std::vector<Case> cases = {
      {"/file?size=100", "1.1", 100, "100", false},
      {"/file?size=10000", "1.1", 10000, "<none>", true},
      {"/file?size=10000&length=1", "1.1", 10000, "10000", false},
      {"/file?size=10000", "1.0", 10000, "<none>", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target + " HTTP/" + k.version);
    RawClient c(port());
    c.send(get(k.target, k.version));
    ParsedResponse r = test_support::read_response(c.fd());
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(header_or(r, "Content-Length"), k.length);
    EXPECT_EQ(r.chunked, k.chunked);
    EXPECT_EQ(r.body, pattern(k.size));
  }
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  // The second body is 11 bytes that look like the start of a request, and its handler leaves them
  // unread; if the server did not drop them, they would be parsed as the third request. The third
  // body has a chunk extension and a trailer, neither of which may count: 3 and 2 bytes give "5 ".
  // The last request asks for the close that ends the exchange.
  std::string batch = get("/echo?i=1") +
                      "POST /ignore HTTP/1.1\r\nHost: test\r\nContent-Length: 11\r\n\r\nGET /x HTTP" +
                      "POST /count HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: x\r\n\r\n" +
                      get("/echo?i=4", "1.1", "Connection: close\r\n");
  std::string all = exchange(batch);
  std::vector<ParsedResponse> responses = test_support::parse_responses(all);
  ASSERT_EQ(responses.size(), 4u) << all;
  EXPECT_EQ(echo_fields(responses[0].body)["query"], "i=1");
  EXPECT_EQ(responses[1].body, "ok");
  EXPECT_EQ(responses[2].body.substr(0, 2), "5 ");
  EXPECT_EQ(echo_fields(responses[3].body)["query"], "i=4");
  EXPECT_EQ(header_or(responses[3], "Connection"), "close");
}

TEST_F(HttpServerTest, ResponsesWithoutBodyKeepTheStreamInStep) {
  // All six requests go out at once, so one stray body byte would spoil the reading of each answer
  // after it.
  std::string batch =
      "HEAD /text?n=10 HTTP/1.1\r\nHost: test\r\n\r\n"
      "HEAD /pieces?n=5000 HTTP/1.1\r\nHost: test\r\n\r\n"
      "HEAD /length?n=7&write=7 HTTP/1.1\r\nHost: test\r\n\r\n" +
      get("/status?code=204") + get("/status?code=304") + get("/text?n=3");
  RawClient c(port());
  c.send(batch);
  // The flag tells the reader that this answers a HEAD: the length names 10 bytes that do not
  // follow.
  ParsedResponse head_small = test_support::read_response(c.fd(), true);
  EXPECT_EQ(header_or(head_small, "Content-Length"), "10");
  EXPECT_EQ(header_or(head_small, "Content-Type"), "text/plain; charset=utf-8");
  ParsedResponse head_large = test_support::read_response(c.fd(), true);
  EXPECT_EQ(head_large.status, 200);
  // 5000 bytes are past the hold-back, so the answer to HEAD has no length, as the answer to GET
  // would have none.
  EXPECT_EQ(header_or(head_large, "Content-Length"), "<none>");
  ParsedResponse head_length = test_support::read_response(c.fd(), true);
  EXPECT_EQ(header_or(head_length, "Content-Length"), "7");
  ParsedResponse no_content = test_support::read_response(c.fd());
  EXPECT_EQ(no_content.status_line, "HTTP/1.1 204 No Content");
  EXPECT_EQ(header_or(no_content, "Content-Length"), "<none>");
  EXPECT_EQ(header_or(no_content, "Content-Type"), "<none>");
  ParsedResponse not_modified = test_support::read_response(c.fd());
  EXPECT_EQ(not_modified.status_line, "HTTP/1.1 304 Not Modified");
  ParsedResponse last = test_support::read_response(c.fd());
  EXPECT_EQ(last.status_line, "HTTP/1.1 200 OK");
  // Reading this body whole shows that none of the five answers before it left bytes behind.
  EXPECT_EQ(last.body, "abc");
}

// An answer without its Date field, which names the current second.

}  // namespace server_test
