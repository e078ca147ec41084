// The server's handling of request heads: limits, targets, versions, refusals.

#include "platform/http/server_fixture.hpp"

namespace server_test {

// Checks what the server makes of a request's head: which heads reach the handler, what the
// handler then sees, and which are refused with a fixed reply. Accepted requests go to the
// fixture's handler, whose echo is split back into keys and compared. Refused ones are compared
// whole with the reply constants after the Date line has been cut out, since its value changes
// with the clock. The handler's call count shows that a refused request never got that far. A
// request that may be refused before it is fully sent needs a sending thread beside the reader.
std::string without_date(std::string answer) {
  std::size_t at = answer.find("\r\nDate: ");
  if (at == std::string::npos) return answer;
  // The search starts past the CRLF that opens the match, or it would find that one again. Erasing
  // up to the next CRLF leaves exactly one between the neighbouring fields.
  std::size_t end = answer.find("\r\n", at + 2);
  return answer.erase(at, end - at);
}

// Builds a request head of exactly total bytes, its closing blank line included. The fixed parts
// take 47 bytes, so 100 gives 53 bytes of padding; a smaller total than 47 would wrap around in
// the subtraction.
std::string head_of_size(std::size_t total) {
  std::string start = "GET /text?n=2 HTTP/1.1\r\nHost: test\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  return start + std::string(total - start.size() - end.size(), 'p') + end;
}

// Sends bytes from a thread of its own while the caller reads the answer.
std::string send_and_read(std::uint16_t port, const std::string& bytes) {
  RawClient c(port);
  // The server may answer and stop reading while bytes are still being sent; a single thread could
  // then block in the send and never come to read.
  std::thread sender([&] { c.send(bytes); });
  std::string answer = c.read_all();
  sender.join();
  return answer;
}

TEST_F(HttpServerTest, RequestHeadIsLimitedToExactlyItsSize) {
  // The head fills the limit to the last byte and a second request follows it directly, which
  // shows that bytes after the head do not count towards its size.
  std::string fits = exchange(head_of_size(head_limit) + get("/text?n=1", "1.1", "Connection: close\r\n"));
  std::vector<ParsedResponse> answers = test_support::parse_responses(fits);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "ab");

  EXPECT_EQ(without_date(send_and_read(port(), head_of_size(head_limit + 1))), reply_431);
  // This request has no Host either, yet the answer is 431: the size is judged before the fields
  // are.
  EXPECT_EQ(without_date(
                send_and_read(port(), "GET / HTTP/1.1\r\nX-Big: " + std::string(2 * head_limit, 'b') + "\r\n\r\n")),
            reply_431);
  // A folded line is refused whatever its length.
  EXPECT_EQ(without_date(
                exchange("GET / HTTP/1.1\r\nHost: test\r\nX-Fold: a\r\n " + std::string(5000, 'f') + "\r\n\r\n")),
            reply_400);
  // Both calls come from the first exchange; none of the refused heads reached the handler.
  EXPECT_EQ(routes_.calls.load(), 2);
}

// One field of 200000 bytes must arrive whole, so the total size of the head is what limits it,
// not a smaller bound for a single line.
TEST_F(HttpServerTest, OneLargeFieldWithinTheLimitIsAccepted) {
  RawClient c(port());
  c.send("GET /echo HTTP/1.1\r\nHost: test\r\nX-Large: " + std::string(200000, 'v') + "\r\n\r\n");
  ParsedResponse r = test_support::read_response(c.fd());
  EXPECT_NE(r.body.find("field:X-Large=200000\n"), std::string::npos);
}

// Once a large head is parsed its buffer keeps only the bytes after it:
// none, a few (moved to a small buffer) or many (the pages they fill).
TEST_F(HttpServerTest, BytesPipelinedAfterALargeHeadSurviveItsBufferGivenBack) {
  for (std::size_t body_size : {std::size_t{0}, std::size_t{3000}, std::size_t{300'000}}) {
    SCOPED_TRACE(body_size);
    std::string body;
    std::uint32_t sum = 0;
    // The checksum is built as /count builds it, so lost, repeated or reordered bytes change the
    // answer even when the size is right.
    for (std::size_t i = 0; i < body_size; ++i) {
      body.push_back(static_cast<char>('a' + i % 23));
      sum = sum * 31 + static_cast<unsigned char>(body.back());
    }
    // The large head, the body and a third request go out as one stream, so bytes of the later
    // requests can already lie in the buffer when the first head is parsed.
    const std::string batch =
        "GET /echo HTTP/1.1\r\nHost: test\r\nX-Large: " + std::string(600'000, 'v') +
        "\r\n\r\nPOST /count HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n" +
        body + get("/echo?i=3", "1.1", "Connection: close\r\n");
    std::vector<ParsedResponse> responses = test_support::parse_responses(exchange(batch));
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_NE(responses[0].body.find("field:X-Large=600000\n"), std::string::npos);
    EXPECT_EQ(responses[1].body, std::to_string(body_size) + " " + std::to_string(sum));
    // The third request is read correctly only if the body before it ended at the right byte.
    EXPECT_EQ(echo_fields(responses[2].body)["query"], "i=3");
  }
}

// "OPTIONS *" asks about the server as a whole and names no path, so the answer is an empty 200
// that does not involve the handler.
TEST_F(HttpServerTest, OptionsAsteriskIsAnsweredByTheServer) {
  RawClient c(port());
  c.send("OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n");
  ParsedResponse r = test_support::read_response(c.fd());
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(header_or(r, "Content-Length"), "0");
  EXPECT_EQ(header_or(r, "Content-Type"), "<none>");
  EXPECT_EQ(r.body, "");
  // Checked before the next request, which does reach the handler and would raise the count.
  EXPECT_EQ(routes_.calls.load(), 0);
  c.send(get("/text?n=1"));
  EXPECT_EQ(test_support::read_response(c.fd()).body, "a");
}

TEST_F(HttpServerTest, RequestTargetFormsReachTheHandler) {
  struct Case {
    std::string request_line;
    std::map<std::string, std::string> expect;
  };
  // Each row lists only the keys it cares about. The path arrives decoded, so "%2F" becomes a
  // slash and "%73" an 's', while the query stays as sent. has_query tells "/p?" from "/p", whose
  // queries are both empty. The method and the scheme keep their case.
  const std::vector<Case> cases = {
      {"GET /a%20b?x=1&y HTTP/1.1",
       {{"form", "origin"},
        {"path", "/a b"},
        {"query", "x=1&y"},
        {"has_query", "1"},
        {"host", "hdr.example"},
        {"authority", ""},
        {"scheme", ""},
        {"version", "11"},
        {"method", "GET"}}},
      {"GET /p? HTTP/1.1", {{"path", "/p"}, {"query", ""}, {"has_query", "1"}}},
      {"GET /p HTTP/1.1", {{"path", "/p"}, {"has_query", "0"}}},
      {"GET //service HTTP/1.1", {{"path", "//service"}}},
      {"GET /service%2F HTTP/1.1", {{"path", "/service/"}}},
      {"get /%73ervice HTTP/1.0", {{"method", "get"}, {"path", "/service"}, {"version", "10"}}},
      {"GET http://Other.example:8080/x?q HTTP/1.1",
       {{"form", "absolute"},
        {"scheme", "http"},
        {"authority", "Other.example:8080"},
        {"host", "Other.example:8080"},
        {"path", "/x"},
        {"query", "q"},
        {"has_query", "1"}}},
      {"GET HTTP://Other.example HTTP/1.1", {{"form", "absolute"}, {"scheme", "HTTP"}, {"path", ""}}},
      {"CONNECT backend.example:443 HTTP/1.1",
       {{"form", "authority"},
        {"path", ""},
        {"authority", "backend.example:443"},
        {"host", "hdr.example"},
        {"has_query", "0"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request_line);
    // Every request carries the same Host field. An absolute target overrides it, so the handler
    // sees "Other.example:8080" as the host, while CONNECT leaves "hdr.example" in place.
    std::string answer = exchange(k.request_line + "\r\nHost: hdr.example\r\nConnection: close\r\n\r\n");
    std::vector<ParsedResponse> parsed = test_support::parse_responses(answer);
    ASSERT_EQ(parsed.size(), 1u) << answer;
    std::map<std::string, std::string> seen = echo_fields(parsed[0].body);
    for (const auto& [key, value] : k.expect) EXPECT_EQ(seen[key], value) << key;
    // Only the address is compared, because the client's port differs from one connection to the
    // next.
    EXPECT_EQ(seen["remote"].rfind("127.0.0.1:", 0), 0u) << seen["remote"];
  }
}

TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndClosed) {
  struct Case {
    std::string name;
    std::string request;
    std::string_view reply;
  };
  // Two Host fields are refused even when they are equal, and under HTTP/1.0 too. A length
  // together with a transfer coding is refused in either order, since the two could disagree about
  // where the body ends. An unknown coding alone gets 501, but with a length beside it 400.
  const std::vector<Case> cases = {
      {"no Host in HTTP/1.1", "GET /text HTTP/1.1\r\n\r\n", reply_400},
      {"two Host fields", "GET /text HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", reply_400},
      {"two Host fields in HTTP/1.0", "GET /text HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", reply_400},
      {"blank in Host", "GET /text HTTP/1.1\r\nHost: a b\r\n\r\n", reply_400},
      {"length and chunked",
       "POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", reply_400},
      {"chunked and length",
       "POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", reply_400},
      {"differing lengths", "POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       reply_400},
      {"bad length", "POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: -3\r\n\r\n", reply_400},
      {"unknown coding with length",
       "POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", reply_400},
      {"unknown coding", "POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", reply_501},
      {"character outside the URL grammar", "GET /a|b HTTP/1.1\r\nHost: t\r\n\r\n", reply_400},
      {"broken escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", reply_400},
      {"escaped NUL", "GET /a%00b HTTP/1.1\r\nHost: t\r\n\r\n", reply_400},
      {"fragment", "GET /a#b HTTP/1.1\r\nHost: t\r\n\r\n", reply_400},
      {"asterisk for GET", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", reply_400},
      {"user in CONNECT", "CONNECT u@h:1 HTTP/1.1\r\nHost: t\r\n\r\n", reply_400},
      {"garbage", "HELLO\r\n\r\n", reply_400},
      {"bare line feeds", "GET / HTTP/1.1\nHost: t\n\n", reply_400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: t\r\nBroken\r\n\r\n", reply_400},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : t\r\n\r\n", reply_400},
      {"version 2.0", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", reply_505},
      {"version 3.1", "GET / HTTP/3.1\r\nHost: t\r\n\r\n", reply_505},
      {"folded field", "GET / HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n Transfer-Encoding: chunked\r\n\r\n", reply_400},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n\tmore\r\n\r\n", reply_400},
      {"fold after the request line", "GET / HTTP/1.1\r\n Host: t\r\n\r\n", reply_400},
      {"no version", "GET /\r\nHost: t\r\n\r\n", reply_400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The exchange reads up to the close, so equality also shows that there was one reply and that
    // the rest of the bytes were not served as another request.
    EXPECT_EQ(without_date(exchange(k.request)), k.reply);
  }
  EXPECT_EQ(routes_.calls.load(), 0);
}

// A reply to a request that starts with HEAD must stop at the blank line, even when the head was
// refused before it was parsed in full, as with 431. The first row is the same fault under GET,
// which keeps its body.
TEST_F(HttpServerTest, CannedAnswersCarryADateAndNoBodyForAHeadRequestLine) {
  struct Case {
    std::string request;
    std::string_view reply;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", reply_400},
      {"HEAD / HTTP/1.1\r\n\r\n", reply_400},
      {"HEAD / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", reply_501},
      {"HEAD / HTTP/2.0\r\nHost: t\r\n\r\n", reply_505},
      {"HEAD " + head_of_size(head_limit + 1).substr(4), reply_431},
  };
  for (const Case& k : cases) {
    // Cut to 40 characters because the last request is longer than the head limit.
    SCOPED_TRACE(k.request.substr(0, 40));
    std::string answer = send_and_read(port(), k.request);
    std::size_t date = answer.find("\r\nDate: ");
    ASSERT_NE(date, std::string::npos) << answer;
    // The match is 8 characters long and the date 29; the two more take in the CRLF, so nothing
    // may trail the date on its line.
    EXPECT_TRUE(has_shape(answer.substr(date + 8, 31), "Aaa, 00 Aaa 0000 00:00:00 GMT\r\n")) << answer;
    std::string_view want = k.reply;
    // The 4 keeps the blank line that ends the head. All else in the reply stays as it is for GET.
    if (k.request.rfind("HEAD ", 0) == 0) want = want.substr(0, want.find("\r\n\r\n") + 4);
    EXPECT_EQ(without_date(answer), want);
  }
}

// A higher minor version is taken as the highest one the server knows: the handler sees 11 for
// both 1.2 and 1.9. Both requests are sent together, so the second answer also proves that the
// connection stayed open.
TEST_F(HttpServerTest, LaterMinorVersionsOfHttp1AreServedAsHttp11) {
  RawClient c(port());
  c.send("GET /echo HTTP/1.2\r\nHost: t\r\n\r\nGET /echo HTTP/1.9\r\nHost: t\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    ParsedResponse r = test_support::read_response(c.fd());
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(echo_fields(r.body)["version"], "11");
    // Persistent as HTTP/1.1 is: no Connection field, the connection open.
    EXPECT_EQ(header_or(r, "Connection"), "<none>");
  }
}

TEST_F(HttpServerTest, EveryConnectionFieldCountsAndCloseWins) {
  struct Case {
    std::string name;
    std::string version;
    std::string fields;
    bool closes;
  };
  // Options are gathered from all Connection lines, compared without regard to case, and unknown
  // ones are passed over. Where both appear, close wins in either order.
  const std::vector<Case> cases = {
      {"1.1 close in a second line", "1.1", "Connection: keep-alive\r\nConnection: close\r\n", true},
      {"1.1 close in a list", "1.1", "Connection: foo, Close\r\n", true},
      {"1.1 other tokens", "1.1", "Connection: foo\r\nConnection: keep-alive\r\n", false},
      {"1.0 keep-alive and close", "1.0", "Connection: keep-alive, close\r\n", true},
      {"1.0 close then keep-alive", "1.0", "Connection: close\r\nConnection: keep-alive\r\n", true},
      {"1.0 keep-alive in a second line", "1.0", "Connection: foo\r\nConnection: keep-alive\r\n", false},
      {"1.0 without keep-alive", "1.0", "Connection: foo\r\n", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(port());
    c.send(get("/text?n=2", k.version, k.fields));
    ParsedResponse r = test_support::read_response(c.fd());
    EXPECT_EQ(r.body, "ab");
    // An open connection is announced only to HTTP/1.0, whose default is to close; HTTP/1.1 stays
    // open without a word.
    EXPECT_EQ(header_or(r, "Connection"), k.closes ? "close" : (k.version == "1.0" ? "keep-alive" : "<none>"));
    if (k.closes) {
      EXPECT_EQ(c.read_all(), "");
    } else {
      c.send(get("/text?n=1", k.version, "Connection: close\r\n"));
      EXPECT_EQ(test_support::read_response(c.fd()).body, "a");
    }
  }
}

TEST_F(HttpServerTest, AHeadAnswerCarriesTheLengthOfItsGetEvenWhenEmpty) {
  for (const char* target : {"/text?n=0", "/text?n=5", "/status?code=404"}) {
    SCOPED_TRACE(target);
    RawClient c(port());
    // GET and HEAD for the same target go out on one connection, so the two answers differ only by
    // the method.
    c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\n\r\nHEAD " + target +
           " HTTP/1.1\r\nHost: t\r\n\r\n");
    ParsedResponse got = test_support::read_response(c.fd());
    ParsedResponse head = test_support::read_response(c.fd(), true);
    // Without this check two answers that both lack a length would compare as equal below.
    EXPECT_NE(header_or(got, "Content-Length"), "<none>");
    EXPECT_EQ(header_or(head, "Content-Length"), header_or(got, "Content-Length"));
  }
}

}  // namespace server_test
