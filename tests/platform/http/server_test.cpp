/*
 * Drives an HTTP server over real loopback sockets and checks the bytes it answers with. A fixture
 * starts the server on a free port with one handler, whose behaviour is picked by the request
 * path, and runs serve() on a thread of its own. The tests send raw request text, often several
 * requests in one write, and compare the parsed or raw answers; a follow-up request on the same
 * connection shows that the framing stayed in step. Handler and test share counters, flags and
 * promises, which are atomic or set once because the two run on different threads. The order is
 * fixed: listen, serve, requests, stop, join, and only then is the result of serve() read.
 */
#include "platform/http/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/wire/request_head.hpp"
#include "platform/fiber/ready_wait.hpp"
#include "support/test_support.hpp"

namespace {

using platform::Request;
using platform::ResponseWriter;
using test_support::ParsedResponse;
using test_support::RawClient;
using platform::http::head_limit;
using platform::http::reply_400;
using platform::http::reply_431;
using platform::http::reply_501;
using platform::http::reply_505;

// The number after "name=" in a query such as "n=12&x=y".
std::uint64_t query_number(const Request& r, const std::string& name) {
  // The key is searched as plain text and the first place found counts. For "n=12&x=y" and the
  // name "n", stoull is given "12&x=y" and stops at the '&', giving 12. A missing name gives 0,
  // which callers use as "not asked for"; a name followed by no digits makes stoull throw.
  std::string key = name + "=";
  auto at = r.query.find(key);
  if (at == std::string::npos) return 0;
  return std::stoull(r.query.substr(at + key.size()));
}

// Letters run from a to z and start over, so size 5 gives "abcde" and a shorter text is always the
// beginning of a longer one. Tests rely on this when they check just the last bytes of an answer,
// such as "abc" for n=3.
std::string text_of_size(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Bytes that are not all text, so that a mix-up of offsets shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The values repeat every 251 bytes, a prime, so data shifted by a buffer size does not look the
  // same: a shift of 4096 bytes moves the pattern by 4096 % 251 = 80 places. A text repeating
  // every 256 bytes would hide such a shift.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 % 251);
  return s;
}

// True when text has the shape: in it, 'A' stands for an upper-case letter,
// 'a' for a lower-case one, '0' for a digit; other characters for themselves.
bool has_shape(std::string_view text, std::string_view shape) {
  // Lengths must agree first, so the loop can index both views with one counter. In "Aaa, 00 Aaa
  // 0000 00:00:00 GMT" the letters G, M and T stand for themselves, since only 'A', 'a' and '0'
  // are classes.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char t = text[i];
    bool ok = shape[i] == 'A' ? (t >= 'A' && t <= 'Z')
              : shape[i] == 'a' ? (t >= 'a' && t <= 'z')
              : shape[i] == '0' ? (t >= '0' && t <= '9')
                                : t == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a form is added. The "?" is reached only by a value that matches no case.
const char* form_name(platform::TargetForm f) {
  switch (f) {
    case platform::TargetForm::origin: return "origin";
    case platform::TargetForm::absolute: return "absolute";
    case platform::TargetForm::authority: return "authority";
    case platform::TargetForm::asterisk: return "asterisk";
  }
  return "?";
}

// The handler of every test: the path picks the behaviour.
struct Routes {
  // Counts requests that reached the handler. It is atomic because the handler runs off the test's
  // thread; a test that expects 0 here proves that the server answered or refused by itself.
  std::atomic<int> calls{0};
  std::atomic<int> skipped_whole{0};
  std::atomic<bool> flood_saw_error{false};
  // A promise can be set only once, and a second set_value throws, so one fixture can serve a
  // single /flood request. GoogleTest builds a new fixture for each test, which gives each test a
  // new promise.
  std::promise<void> flood_done;
  // Set by /count when the query holds signal=1, so at most one request per test may ask for it.
  std::promise<void> first_mebibyte_read;
  std::string file_dir;

  void handle(ResponseWriter& w, Request& r) {
    // Counted before the path is looked at, so requests whose branch writes nothing or throws are
    // counted as well.
    ++calls;
    const std::string& p = r.path;
    if (p == "/text") {
      w.write(text_of_size(query_number(r, "n")));
    } else if (p == "/pieces") {
      // n bytes in writes of 100.
      std::string all = text_of_size(query_number(r, "n"));
      // Many small writes test that the server's limit applies to the sum and not to one write:
      // n=2048 makes 20 writes of 100 bytes and one of 48. The last substr is cut to what is left,
      // and n=0 makes no write at all.
      for (std::size_t i = 0; i < all.size(); i += 100) w.write(std::string_view(all).substr(i, 100));
    } else if (p == "/typed") {
      w.header().set("Content-Type", "application/json");
      w.write("{\"a\":1}");
    } else if (p == "/html") {
      w.write("<html><body>hi</body></html>");
    } else if (p == "/length") {
      // The announced length (n) and the bytes really written (write) are separate numbers, so a
      // test can make them disagree. The body goes out in two halves, for example 3 and 4 bytes
      // for write=7, so the length must hold across writes.
      w.header().set("Content-Length", std::to_string(query_number(r, "n")));
      std::string all = text_of_size(query_number(r, "write"));
      w.write(std::string_view(all).substr(0, all.size() / 2));
      w.write(std::string_view(all).substr(all.size() / 2));
    } else if (p == "/status") {
      // The body written after the status is there to be dropped for 204 and 304. If it went out,
      // the client would read its bytes as the start of the next response on the connection.
      w.write_header(static_cast<int>(query_number(r, "code")));
      w.write("must not be sent");
    } else if (p == "/count") {
      // Reads the body in pieces (of "piece" bytes, else 64 KiB); answers
      // with its size and a checksum.
      const std::uint64_t piece = query_number(r, "piece");
      // An absent or zero piece falls back to 64 KiB; a buffer of zero bytes could not tell
      // "nothing asked for" from the end of the body, which is what a result of 0 means in the
      // loop below.
      std::vector<char> buf(piece > 0 ? piece : 64 * 1024);
      std::uint64_t total = 0;
      std::uint32_t sum = 0;
      bool told = false;
      for (;;) {
        std::size_t n = r.body->read(buf.data(), buf.size());
        if (n == 0) break;
        // The checksum depends on the order of the bytes, so swapped or repeated pieces show as
        // well as lost ones: "ab" gives 97 * 31 + 98 = 3105. It wraps at 32 bits on purpose, and
        // the cast keeps bytes above 127 from being sign-extended. Tests that compare it compute
        // the same formula, so change them together.
        for (std::size_t i = 0; i < n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
        total += n;
        // The flag guards the promise, since this condition stays true for later pieces and a
        // second set_value would throw. The total is tested after the piece is added, so the
        // signal comes with the read that reaches 1048576 bytes.
        if (!told && total >= (1u << 20) && query_number(r, "signal") == 1) {
          told = true;
          first_mebibyte_read.set_value();
        }
      }
      w.write(std::to_string(total) + " " + std::to_string(sum));
    } else if (p == "/ignore") {
      w.write("ok");
    } else if (p == "/skip") {
      // Wants no body: drops it whole before acting, and acts only on one
      // that could be read to its end.
      if (r.body->skip_rest()) {
        // Runs only after skip_rest() reported success. On a false result the handler returns
        // without writing, and the answer the client then sees is the server's own.
        ++skipped_whole;
        w.write("acted");
      }
    } else if (p == "/file") {
      std::string path = file_dir + "/f" + std::to_string(query_number(r, "size"));
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // With length=1 the size is announced up front, so even a file above the hold-back goes out
      // with a Content-Length and not in chunks. The descriptor stays the handler's: it is closed
      // right after send_file returns.
      if (query_number(r, "length") == 1) w.header().set("Content-Length", std::to_string(query_number(r, "size")));
      w.send_file(fd, 0, query_number(r, "size"));
      ::close(fd);
    } else if (p == "/flood") {
      // The loop offers 16384 pieces of 64 KiB, which is 1 GiB. That is far more than socket
      // buffers normally hold, so a peer that has gone must show up as a write error before the
      // loop runs out.
      std::string piece(64 * 1024, 'f');
      for (int i = 0; i < 16 * 1024; ++i) {
        if (w.write(piece).error) {
          flood_saw_error = true;
          break;
        }
      }
      // Set on both ways out of the loop, so the waiting test is released even if no write failed;
      // whether one did is told by flood_saw_error, which is stored before this.
      flood_done.set_value();
    } else if (p == "/throw") {
      throw std::runtime_error("handler failed");
    } else {
      echo(w, r);
    }
  }

  // Any other path: the request as the handler sees it.
  static void echo(ResponseWriter& w, Request& r) {
    // Writes one name=value line per property, the form echo_fields() takes apart. For header
    // fields only the size of the value is told, so a request with a 600000-byte field gets a
    // short answer.
    std::ostringstream out;
    out << "method=" << r.method << "\npath=" << r.path << "\nquery=" << r.query << "\nhas_query=" << r.has_query
        << "\nhost=" << r.host << "\nauthority=" << r.authority << "\nscheme=" << r.scheme
        << "\nform=" << form_name(r.form) << "\nversion=" << r.version << "\nremote=" << r.remote_address << "\n";
    for (const auto& f : r.headers) out << "field:" << f.name << "=" << f.value.size() << "\n";
    w.write(out.str());
  }
};

// Members are destroyed in reverse order, so the server goes before files_ and routes_, which its
// handler reaches through this. Keep server_ declared after both of them.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before serving starts, because the handler reads the string without a lock.
    routes_.file_dir = files_.path();
    server_ = std::make_unique<platform::http::HttpServer>(
        [this](ResponseWriter& w, Request& r) { routes_.handle(w, r); });
    // Port 0 lets the system pick a free one, so test runs side by side do not collide; port()
    // tells which it was. An empty string means success. A failure here leaves SetUp before the
    // thread is started.
    ASSERT_EQ(server_->listen(0), "");
    // serve() blocks until stop() is called, hence the thread. Its result is written on that
    // thread and may be read only after the join.
    serving_ = std::thread([this] { serve_result_ = server_->serve(); });
  }

  void TearDown() override {
    // The stop has to come before the join, or the join would wait for a serve() that does not
    // return. One test has already called stop() in its body, so a second call must do no harm.
    server_->stop();
    // GoogleTest runs TearDown even after a fatal failure in SetUp; then there may be no thread,
    // and joining one that was not started would throw.
    if (serving_.joinable()) serving_.join();
    EXPECT_EQ(serve_result_, "");
  }

  std::uint16_t port() const { return server_->port(); }

  // One request on a fresh connection, read until the server closes.
  std::string exchange(std::string_view bytes) {
    // The request has to lead to a close, by "Connection: close", by HTTP/1.0 or by being refused;
    // on a connection kept open the read would see no end.
    RawClient c(port());
    c.send(bytes);
    return c.read_all();
  }

  Routes routes_;
  test_support::TempDir files_;
  std::unique_ptr<platform::http::HttpServer> server_;
  std::thread serving_;
  std::string serve_result_;
};

// The extra text must be whole field lines, each with its own line end, because the blank line
// that ends the head is added directly behind it.
std::string get(std::string_view target, std::string_view version = "1.1", std::string_view extra = "") {
  std::string r = "GET ";
  r.append(target).append(" HTTP/").append(version).append("\r\nHost: test\r\n").append(extra).append("\r\n");
  return r;
}

// Splits at the first '=' only, so "query=x=1&y" gives the name "query" and the value "x=1&y".
// Lines starting with "field:" are left out, so a request header cannot pass for one of the echoed
// properties.
std::map<std::string, std::string> echo_fields(const std::string& body) {
  std::map<std::string, std::string> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos && line.rfind("field:", 0) != 0) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string header_or(const ParsedResponse& r, std::string_view name, std::string fallback = "<none>") {
  const std::string* v = r.headers.get(name);
  return v ? *v : fallback;
}

TEST_F(HttpServerTest, SmallResponseIsOneFramedMessageWithDateAndSniffedType) {
  RawClient c(port());
  c.send(get("/text?n=5"));
  ParsedResponse r = test_support::read_response(c.fd());
  ASSERT_TRUE(r.complete);
  // The date is taken from the answer, checked for its shape and then put into the expected text.
  // So the whole response can be compared byte for byte, field order included, whatever the clock
  // says.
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
  // The pairs sit on both sides of the limit: 2048 bytes get a length whether written at once or
  // in pieces, and 2049 do not. In the last row the client asked for keep-alive, but a body of
  // unknown length to an HTTP/1.0 peer can end only with the close, so the answer says "close".
  const std::vector<Case> cases = {
      {"/text?n=0", "1.1", false, 0, "0", false, "<none>", true},
      {"/text?n=2048", "1.1", false, 2048, "2048", false, "<none>", true},
      {"/pieces?n=2048", "1.1", false, 2048, "2048", false, "<none>", true},
      {"/text?n=2049", "1.1", false, 2049, "<none>", true, "<none>", true},
      {"/pieces?n=100000", "1.1", false, 100000, "<none>", true, "<none>", true},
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
    if (k.stays_open) {
      // A second answer that parses shows that the first one ended exactly where its framing said;
      // a stray byte would land in front of the next status line.
      c.send(get("/text?n=3", k.version, k.keep_alive_asked ? "Connection: keep-alive\r\n" : ""));
      ParsedResponse next = test_support::read_response(c.fd());
      EXPECT_TRUE(next.complete);
      EXPECT_EQ(next.body, "abc");
    } else {
      EXPECT_EQ(c.read_all(), "");
    }
  }
}

TEST_F(HttpServerTest, ContentTypeIsSniffedOnlyWhenTheHandlerSetNone) {
  struct Case {
    std::string target;
    std::string type;
  };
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
    // Also catches a sniffed type that is added next to the handler's own, which the lookup by
    // name alone might not show.
    EXPECT_LE(r.headers.get_all("Content-Type").size(), 1u);
  }
}

TEST_F(HttpServerTest, ContentLengthSetByTheHandlerIsHonoured) {
  RawClient c(port());
  c.send(get("/length?n=5000&write=5000"));
  ParsedResponse r = test_support::read_response(c.fd());
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.headers.get_all("Content-Length").size(), 1u);
  EXPECT_EQ(header_or(r, "Content-Length"), "5000");
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.body, text_of_size(5000));

  // A body that stops short of its length can only be ended by the close.
  c.send(get("/length?n=100&write=10"));
  // Ten of the 100 announced bytes come, so 90 are still owed. Another response on this connection
  // would be taken for the missing part; read_all() returns because the server closes instead, and
  // the last bytes are still the ten that were written.
  std::string rest = c.read_all();
  EXPECT_NE(rest.find("Content-Length: 100\r\n"), std::string::npos);
  EXPECT_EQ(rest.substr(rest.size() - 10), text_of_size(10));
}

TEST_F(HttpServerTest, SendFileFramesLikeWrittenBytes) {
  // The files must exist before the requests, under the names the /file branch builds from the
  // size ("f100", "f10000"). The two sizes lie below and above the 2048-byte hold-back.
  for (std::size_t size : {100u, 10000u}) files_.write("f" + std::to_string(size), pattern(size));
  struct Case {
    std::string target;
    std::string version;
    std::size_t size;
    std::string length;
    bool chunked;
  };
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
  // The unread body of the second request is exactly 11 bytes and looks like a request line: if
  // the server did not drop it, it would be parsed as the next request. The third has a chunk
  // extension and a trailer, neither of which may count as data, so its chunks of 3 and 2 bytes
  // make the expected "5 ".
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
  // Six requests in one write, most of them with answers that carry no body although the handler
  // writes one. The flag on read_response() marks answers to HEAD, where a Content-Length
  // announces bytes that do not follow. One leaked body byte would spoil each later answer, so the
  // plain "abc" at the end checks those before it.
  std::string batch = "HEAD /text?n=10 HTTP/1.1\r\nHost: test\r\n\r\n"
                      "HEAD /pieces?n=5000 HTTP/1.1\r\nHost: test\r\n\r\n"
                      "HEAD /length?n=7&write=7 HTTP/1.1\r\nHost: test\r\n\r\n" +
                      get("/status?code=204") + get("/status?code=304") + get("/text?n=3");
  RawClient c(port());
  c.send(batch);
  ParsedResponse head_small = test_support::read_response(c.fd(), true);
  EXPECT_EQ(header_or(head_small, "Content-Length"), "10");
  EXPECT_EQ(header_or(head_small, "Content-Type"), "text/plain; charset=utf-8");
  ParsedResponse head_large = test_support::read_response(c.fd(), true);
  EXPECT_EQ(head_large.status, 200);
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
  EXPECT_EQ(last.body, "abc");
}

// An answer without its Date field, which names the current second.
std::string without_date(std::string answer) {
  std::size_t at = answer.find("\r\nDate: ");
  if (at == std::string::npos) return answer;
  // The search starts two characters on, behind the line end that was just found; otherwise it
  // would find that same line end and erase nothing. "A\r\nDate: x\r\nB" becomes "A\r\nB": the
  // second line end stays and closes the line before.
  std::size_t end = answer.find("\r\n", at + 2);
  return answer.erase(at, end - at);
}

// The total counts the complete head, with its closing blank line. The fixed parts take 43 and 4
// bytes, so 100 gives 53 bytes of padding. The total must be at least 47, since the subtraction is
// unsigned and would wrap.
std::string head_of_size(std::size_t total) {
  std::string start = "GET /text?n=2 HTTP/1.1\r\nHost: test\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  return start + std::string(total - start.size() - end.size(), 'p') + end;
}

// Sends bytes from a thread of its own while the caller reads the answer.
std::string send_and_read(std::uint16_t port, const std::string& bytes) {
  RawClient c(port);
  // A request larger than the socket buffers could block the send while the server is already
  // answering, so both directions run at once. The thread uses the local client by reference and
  // is therefore joined before the function returns.
  std::thread sender([&] { c.send(bytes); });
  std::string answer = c.read_all();
  sender.join();
  return answer;
}

TEST_F(HttpServerTest, RequestHeadIsLimitedToExactlyItsSize) {
  // The first head has exactly the allowed size, and a second request follows it directly. Both
  // must be served, which shows that the limit applies to one head and not to what else is already
  // in the buffer.
  std::string fits = exchange(head_of_size(head_limit) + get("/text?n=1", "1.1", "Connection: close\r\n"));
  std::vector<ParsedResponse> answers = test_support::parse_responses(fits);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "ab");

  EXPECT_EQ(without_date(send_and_read(port(), head_of_size(head_limit + 1))), reply_431);
  EXPECT_EQ(without_date(send_and_read(port(), "GET / HTTP/1.1\r\nX-Big: " + std::string(2 * head_limit, 'b') + "\r\n\r\n")),
            reply_431);
  // A folded line is refused whatever its length.
  EXPECT_EQ(without_date(exchange("GET / HTTP/1.1\r\nHost: test\r\nX-Fold: a\r\n " + std::string(5000, 'f') + "\r\n\r\n")),
            reply_400);
  // Only the two requests of the first exchange reached the handler; the oversized and folded ones
  // were refused before it.
  EXPECT_EQ(routes_.calls.load(), 2);
}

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
    for (std::size_t i = 0; i < body_size; ++i) {
      // The text repeats every 23 bytes, so bytes lost or moved while the buffer changes hands
      // alter the checksum. The request after the body must still parse, which covers the bytes
      // behind it.
      body.push_back(static_cast<char>('a' + i % 23));
      sum = sum * 31 + static_cast<unsigned char>(body.back());
    }
    const std::string batch = "GET /echo HTTP/1.1\r\nHost: test\r\nX-Large: " + std::string(600'000, 'v') +
                              "\r\n\r\nPOST /count HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                              std::to_string(body_size) + "\r\n\r\n" + body +
                              get("/echo?i=3", "1.1", "Connection: close\r\n");
    std::vector<ParsedResponse> responses = test_support::parse_responses(exchange(batch));
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_NE(responses[0].body.find("field:X-Large=600000\n"), std::string::npos);
    EXPECT_EQ(responses[1].body, std::to_string(body_size) + " " + std::to_string(sum));
    EXPECT_EQ(echo_fields(responses[2].body)["query"], "i=3");
  }
}

TEST_F(HttpServerTest, OptionsAsteriskIsAnsweredByTheServer) {
  RawClient c(port());
  c.send("OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n");
  ParsedResponse r = test_support::read_response(c.fd());
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(header_or(r, "Content-Length"), "0");
  EXPECT_EQ(header_or(r, "Content-Type"), "<none>");
  EXPECT_EQ(r.body, "");
  // The handler was not asked, and the next request shows that the connection stays usable after
  // an answer made by the server alone.
  EXPECT_EQ(routes_.calls.load(), 0);
  c.send(get("/text?n=1"));
  EXPECT_EQ(test_support::read_response(c.fd()).body, "a");
}

TEST_F(HttpServerTest, RequestTargetFormsReachTheHandler) {
  struct Case {
    std::string request_line;
    std::map<std::string, std::string> expect;
  };
  // Only the properties listed are compared. Each request also sends "Host: hdr.example", so the
  // absolute-form rows show that the target's authority replaces the Host field, while the CONNECT
  // row keeps it. "/p?" and "/p" both have an empty query and differ only in has_query. Escapes
  // arrive decoded, as "/service%2F" does as "/service/".
  const std::vector<Case> cases = {
      {"GET /a%20b?x=1&y HTTP/1.1",
       {{"form", "origin"}, {"path", "/a b"}, {"query", "x=1&y"}, {"has_query", "1"}, {"host", "hdr.example"},
        {"authority", ""}, {"scheme", ""}, {"version", "11"}, {"method", "GET"}}},
      {"GET /p? HTTP/1.1", {{"path", "/p"}, {"query", ""}, {"has_query", "1"}}},
      {"GET /p HTTP/1.1", {{"path", "/p"}, {"has_query", "0"}}},
      {"GET //service HTTP/1.1", {{"path", "//service"}}},
      {"GET /service%2F HTTP/1.1", {{"path", "/service/"}}},
      {"get /%73ervice HTTP/1.0", {{"method", "get"}, {"path", "/service"}, {"version", "10"}}},
      {"GET http://Other.example:8080/x?q HTTP/1.1",
       {{"form", "absolute"}, {"scheme", "http"}, {"authority", "Other.example:8080"},
        {"host", "Other.example:8080"}, {"path", "/x"}, {"query", "q"}, {"has_query", "1"}}},
      {"GET HTTP://Other.example HTTP/1.1", {{"form", "absolute"}, {"scheme", "HTTP"}, {"path", ""}}},
      {"CONNECT backend.example:443 HTTP/1.1",
       {{"form", "authority"}, {"path", ""}, {"authority", "backend.example:443"}, {"host", "hdr.example"},
        {"has_query", "0"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request_line);
    std::string answer = exchange(k.request_line + "\r\nHost: hdr.example\r\nConnection: close\r\n\r\n");
    std::vector<ParsedResponse> parsed = test_support::parse_responses(answer);
    ASSERT_EQ(parsed.size(), 1u) << answer;
    std::map<std::string, std::string> seen = echo_fields(parsed[0].body);
    for (const auto& [key, value] : k.expect) EXPECT_EQ(seen[key], value) << key;
    // The same listening socket may serve IPv6 peers too, yet an IPv4 peer must show in plain
    // dotted form and not as an IPv4-mapped IPv6 address.
    EXPECT_EQ(seen["remote"].rfind("127.0.0.1:", 0), 0u) << seen["remote"];
  }
}

TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndClosed) {
  struct Case {
    std::string name;
    std::string request;
    std::string_view reply;
  };
  // Some rows differ in one detail: an unknown transfer coding alone gets 501, but with a
  // Content-Length beside it the framing is contradictory and the answer is 400. Two Host fields
  // are refused even when equal and even in HTTP/1.0. The folded row hides a Transfer-Encoding in
  // a continuation line, which would change the body's framing if it were read as a field of its
  // own.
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
    // exchange() reads to the close, so equality also proves that nothing follows the canned
    // reply.
    EXPECT_EQ(without_date(exchange(k.request)), k.reply);
  }
  EXPECT_EQ(routes_.calls.load(), 0);
}

TEST_F(HttpServerTest, CannedAnswersCarryADateAndNoBodyForAHeadRequestLine) {
  struct Case {
    std::string request;
    std::string_view reply;
  };
  // The last row swaps "GET " for "HEAD ", one character longer, so that head is two bytes over
  // the limit. Even a head that was refused for its size must have its method noticed, or the
  // answer would carry a body.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", reply_400},
      {"HEAD / HTTP/1.1\r\n\r\n", reply_400},
      {"HEAD / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", reply_501},
      {"HEAD / HTTP/2.0\r\nHost: t\r\n\r\n", reply_505},
      {"HEAD " + head_of_size(head_limit + 1).substr(4), reply_431},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request.substr(0, 40));
    std::string answer = send_and_read(port(), k.request);
    std::size_t date = answer.find("\r\nDate: ");
    ASSERT_NE(date, std::string::npos) << answer;
    // The offset 8 skips the line end and "Date: "; the 31 characters are the 29 of the date and
    // the line end behind it.
    EXPECT_TRUE(has_shape(answer.substr(date + 8, 31), "Aaa, 00 Aaa 0000 00:00:00 GMT\r\n")) << answer;
    std::string_view want = k.reply;
    // For HEAD the expected text is cut right after the blank line; the 4 keeps that blank line
    // in. The fields stay the same as in the answer with a body.
    if (k.request.rfind("HEAD ", 0) == 0) want = want.substr(0, want.find("\r\n\r\n") + 4);
    EXPECT_EQ(without_date(answer), want);
  }
}

TEST_F(HttpServerTest, LaterMinorVersionsOfHttp1AreServedAsHttp11) {
  RawClient c(port());
  // Both requests go out in one write, so the second answer can arrive only if the first left the
  // connection open.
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
  // Tokens are looked for across repeated fields and within lists, without regard to case, and a
  // close wins wherever it stands. The 1.0 rows start from the opposite default: without a
  // keep-alive token the connection ends.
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
    // Staying open is the default in HTTP/1.1 and needs no field, but an HTTP/1.0 client must be
    // told "keep-alive" or it would expect the close.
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
    // The expected value comes from the GET on the same connection, not from a constant: 0 and 5
    // for the texts, and 16 for the fixed body of /status. The zero case matters because an empty
    // answer to HEAD could be mistaken for one whose length is not known.
    c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\n\r\nHEAD " + target +
           " HTTP/1.1\r\nHost: t\r\n\r\n");
    ParsedResponse got = test_support::read_response(c.fd());
    ParsedResponse head = test_support::read_response(c.fd(), true);
    EXPECT_NE(header_or(got, "Content-Length"), "<none>");
    EXPECT_EQ(header_or(head, "Content-Length"), header_or(got, "Content-Length"));
  }
}

TEST_F(HttpServerTest, LargeBodyIsStreamedToTheHandler) {
  constexpr std::size_t size = 5 * 1024 * 1024;
  const std::string body = pattern(size);
  std::uint32_t sum = 0;
  for (char ch : body) sum = sum * 31 + static_cast<unsigned char>(ch);
  const std::string expected = std::to_string(size) + " " + std::to_string(sum);

  // The handler reads the first mebibyte before the rest has been sent.
  RawClient c(port());
  // Head, first mebibyte and rest are sent apart. A server that collected the whole body before
  // calling the handler would leave the promise unset, and the wait below would fail after 30
  // seconds rather than hang.
  c.send("POST /count?signal=1 HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  c.send(std::string_view(body).substr(0, 1 << 20));
  auto read_started = routes_.first_mebibyte_read.get_future();
  ASSERT_EQ(read_started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  c.send(std::string_view(body).substr(1 << 20));
  ParsedResponse r = test_support::read_response(c.fd());
  EXPECT_EQ(r.body, expected);

  // The same body in chunks of varying sizes.
  std::string chunked = "POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes run 1, 8, 57, 400, 2801, 19608, 67256 and so on, with 70001 as the largest
  // possible, so chunk borders fall at irregular places. The "+ 1" keeps the step above zero,
  // which matters because a chunk of size 0 would end the body early. The position moves by the
  // old step before the new one is computed.
  for (std::size_t at = 0, step = 1; at < size; at += step, step = step * 7 % 70001 + 1) {
    step = std::min(step, size - at);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", step);
    chunked.append(line).append(body, at, step).append("\r\n");
  }
  chunked.append("0\r\n\r\n");
  // Sent from a second thread, so that the answer can be read even if the server replies before it
  // has taken in the whole body.
  std::thread sender([&] { c.send(chunked); });
  ParsedResponse again = test_support::read_response(c.fd());
  sender.join();
  EXPECT_EQ(again.body, expected);
}

// A client socket with small segments and a small send buffer, connected to
// port on the loopback address; -1 on a failure.
int connect_with_small_segments(std::uint16_t port, int segment, int send_buffer) {
  // On success the caller owns the descriptor and must close it. The segment size is set before
  // connect() because TCP peers announce their segment sizes while the connection is being set up.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  // Without this, small segments could wait for the acknowledgement of earlier ones, which would
  // slow the test and merge the small pieces it wants.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Bounds each wait for an answer at 30 seconds, so a server that stalls ends the read instead of
  // blocking the test for good.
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
  // Chunk sizes crowd around 16384 and read sizes around 4096, one less, equal and more, to reach
  // the edges of the buffers. A chunk of 1 takes six bytes on the wire, so 393216 bytes of body
  // become 2359296; 262144 gives two chunks, the second of 131072.
  const std::vector<Case> cases = {
      {0, 1},        {0, 4095},      {0, 4096},  {0, 65536},    {1, 4096},      {2, 7},
      {15, 65536},   {16383, 4096},  {16384, 65536}, {16385, 1}, {16390, 4096}, {70001, 65536},
      {262144, 100000},
  };
  constexpr std::size_t size = 384 * 1024;
  const std::string body = pattern(size);
  std::uint32_t sum = 0;
  for (char ch : body) sum = sum * 31 + static_cast<unsigned char>(ch);
  const std::string expected = std::to_string(size) + " " + std::to_string(sum);
  // One connection serves the whole table, so a request that leaves bytes behind or reads too far
  // breaks the case after it.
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
        // The last chunk is cut to what is left of the body, as most of these sizes do not divide
        // 393216.
        const std::size_t step = std::min(k.chunk, size - at);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", step);
        request.append(line).append(body, at, step).append("\r\n");
      }
      request.append("0\r\n\r\n");
    }
    // Written by the sender thread and read here only after the join, so it needs no atomic. A
    // send that fails for a reason other than an interruption ends the loop, and the shortfall
    // shows when the count is compared with the request size.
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

// A handler that wants no body reads it to its end, however long, keeping
// none of it; a body whose framing is broken is never acted on, and the
// server answers it 400 and closes.
TEST_F(HttpServerTest, SkippedBodiesAreCheckedToTheirEnd) {
  struct Case {
    std::string name;
    std::string request;
    bool whole;
  };
  std::string chunks;
  // Hexadecimal 400 is 1024, so 2048 of these chunks carry 2 MiB. The text has no closing zero
  // chunk: the good case adds one, and the bad case puts a "q" where the next size should stand.
  for (int i = 0; i < 2048; ++i) chunks.append("400\r\n").append(1024, 'c').append("\r\n");
  const std::string chunked = "POST /skip HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"two mebibytes in chunks", chunked + chunks + "0\r\n\r\n", true},
      {"two mebibytes by length",
       "POST /skip HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n" + pattern(2 << 20), true},
      {"waiting for 100 Continue",
       "POST /skip HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello", true},
      {"no body", "POST /skip HTTP/1.1\r\nHost: t\r\n\r\n", true},
      {"a bad chunk size after two mebibytes", chunked + chunks + "q\r\n\r\n", false},
      {"chunk data past its size", chunked + "3\r\nabcdef\r\n0\r\n\r\n", false},
      {"a trailer that never ends", chunked + "0\r\n" + std::string(100000, 't'), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int before = routes_.skipped_whole.load();
    RawClient c(port());
    std::thread sender([&] { c.send(k.request); });
    ParsedResponse r = test_support::read_response(c.fd());
    // A client that waits for the word to send hears it first.
    const bool expects = k.request.find("Expect:") != std::string::npos;
    // Checked in both directions: an interim 100 must come when the client asked for it and must
    // not come otherwise. The real answer then follows on the same connection.
    EXPECT_EQ(r.status == 100, expects);
    if (r.status == 100) r = test_support::read_response(c.fd());
    ASSERT_TRUE(r.complete) << r.raw;
    if (k.whole) {
      // Joined before the next request, since two threads writing to one socket could mix their
      // bytes. In this branch the server has read the whole body, so the sender can finish.
      sender.join();
      EXPECT_EQ(r.body, "acted");
      EXPECT_EQ(routes_.skipped_whole.load(), before + 1);
      // The body was read to its end: the connection serves the next request.
      c.send("GET /text?n=3 HTTP/1.1\r\nHost: t\r\n\r\n");
      EXPECT_EQ(test_support::read_response(c.fd()).body, "abc");
    } else {
      EXPECT_EQ(r.status, 400);
      // An unchanged count shows that the handler did not act, even though in one case two good
      // mebibytes came before the broken chunk.
      EXPECT_EQ(routes_.skipped_whole.load(), before);
      EXPECT_EQ(c.read_all(), "");
      c.close();
      sender.join();
    }
  }
}

TEST_F(HttpServerTest, UnreadBodiesAreDroppedOrEndTheConnection) {
  struct Case {
    std::string name;
    std::string request;
    bool stays_open;
  };
  std::string chunks;
  // A chunk takes 5 + 1024 + 2 = 1031 bytes on the wire, so the substr below cuts after exactly
  // 100 chunks, or 102400 bytes of data. The full 300 chunks carry 307200 bytes and are sent
  // without an end, so the server must give up on them.
  for (int i = 0; i < 300; ++i) chunks.append("400\r\n").append(1024, 'c').append("\r\n");
  const std::vector<Case> cases = {
      {"small known rest", "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + pattern(100000),
       true},
      {"small chunked body", "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 chunks.substr(0, 100 * 1031) + "0\r\n\r\n",
       true},
      {"announced gigabyte",
       "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000\r\n\r\n" + pattern(1000), false},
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
      // The answer has to announce the close, so the client knows that no further request will be
      // served here. With the unmet expectation the client was not told to send, and the server
      // could not tell a late body from the next request.
      EXPECT_EQ(header_or(r, "Connection"), "close");
      EXPECT_EQ(c.read_all(), "");
    }
  }
  // A fresh connection is still served after the ones that were given up.
  std::string later = exchange(get("/text?n=1", "1.1", "Connection: close\r\n"));
  EXPECT_EQ(later.substr(later.size() - 1), "a");
}

TEST_F(HttpServerTest, ContinueIsSentOnlyWhenTheBodyIsRead) {
  RawClient c(port());
  c.send("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer is exactly 25 bytes with its blank line. The body is sent only after it has
  // been read, so the handler's first read must have caused it to be sent.
  EXPECT_EQ(c.read_exact(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("0123456789");
  ParsedResponse r = test_support::read_response(c.fd());
  EXPECT_EQ(r.body.substr(0, 3), "10 ");

  std::string refused =
      exchange("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  // The /ignore handler does not read the body, so the final status line must be the first thing
  // sent, with no interim answer in front.
  EXPECT_EQ(refused.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << refused;
}

TEST_F(HttpServerTest, VanishingPeersAndFailingHandlersLeaveTheServerServing) {
  {
    // The client reads 100 bytes and goes out of scope while the handler is still writing, so the
    // writes that follow meet a peer that has left.
    RawClient c(port());
    c.send(get("/flood"));
    EXPECT_EQ(c.read_exact(100).size(), 100u);
  }
  // The future may be taken after the handler has already set the promise, since the promise keeps
  // its state; no ordering is needed here.
  auto done = routes_.flood_done.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(routes_.flood_saw_error.load());

  // An exception from the handler must end in a close without a single byte, not in a partial
  // response, and must not end the process.
  EXPECT_EQ(exchange(get("/throw")), "");
  {
    // This peer leaves in the middle of a field name, so the server is left holding half a head.
    // The request after it shows that this does not affect other connections.
    RawClient c(port());
    c.send("GET /text?n=3 HTTP/1.1\r\nHost: t\r\nContent-Le");
  }
  std::string later = exchange(get("/text?n=3", "1.1", "Connection: close\r\n"));
  EXPECT_EQ(later.substr(later.size() - 3), "abc");
}

TEST_F(HttpServerTest, StopClosesIdleAndHalfReadConnections) {
  RawClient idle(port());
  idle.send(get("/text?n=1"));
  EXPECT_EQ(test_support::read_response(idle.fd()).body, "a");
  // The two connections wait in different states: one has been answered and is kept open, the
  // other has sent half a head. Both reads must come back empty, so the half-sent request gets no
  // error reply either.
  RawClient half(port());
  half.send("GET /text HTTP/1.1\r\nHo");
  server_->stop();
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_EQ(half.read_all(), "");
}

TEST_F(HttpServerTest, IPv6PeersAreServedOnTheSameSocket) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port());
  addr.sin6_addr = in6addr_loopback;
  // A host without IPv6 fails at the socket or at the connect; both lead to a skip rather than a
  // failure, and a descriptor that was opened is closed first.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback on this host";
  }
  std::string request = get("/echo", "1.1", "Connection: close\r\n");
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ParsedResponse r = test_support::read_response(fd);
  ::close(fd);
  // rfind() with position 0 looks only at the start, so this tests for a prefix; the client's port
  // behind the colon differs from run to run.
  EXPECT_EQ(echo_fields(r.body)["remote"].rfind("[::1]:", 0), 0u) << r.body;
}

// A light thread that sleeps (as one waiting for a child without a pidfd
// does) leaves its loop free: on a server of one loop, a request that sleeps
// until a later request has been served still ends.
TEST(HttpServerLoop, ALightThreadThatSleepsLeavesItsLoopServing) {
  // Shared by the two requests through the handler, which captures it by reference. It is declared
  // before the server, so it outlives it.
  std::atomic<bool> later_served{false};
  platform::http::HttpServer server(
      [&](ResponseWriter& w, Request& r) {
        // The other request waits for this branch. A sleep that blocked the loop's own thread
        // would keep /later from being served, and neither request would end. If /later happens to
        // run first, the sleeper finds the flag set and does not wait.
        if (r.path == "/later") {
          later_served = true;
        } else {
          while (!later_served) platform::sleep_for(std::chrono::milliseconds(10));
        }
        w.write(r.path);
      },
      1);
  ASSERT_EQ(server.listen(0), "");
  std::string result;
  std::thread serving([&] { result = server.serve(); });
  RawClient sleeper(server.port());
  sleeper.send(get("/sleeper", "1.1", "Connection: close\r\n"));
  RawClient later(server.port());
  later.send(get("/later", "1.1", "Connection: close\r\n"));
  EXPECT_NE(later.read_all().find("/later"), std::string::npos);
  EXPECT_NE(sleeper.read_all().find("/sleeper"), std::string::npos);
  // Called only after both answers have been read, and before the join, which needs serve() to
  // return. The result string is safe to read only after that join.
  server.stop();
  serving.join();
  EXPECT_EQ(result, "");
}

TEST_F(HttpServerTest, ListenReportsAPortInUse) {
  // This server is not meant to serve, so its handler is empty. The fixture's server already holds
  // the port, and the error must come back as the return value of listen().
  platform::http::HttpServer second([](ResponseWriter&, Request&) {});
  std::string port_text = std::to_string(port());
  EXPECT_EQ(second.listen(port()), "listen tcp :" + port_text + ": bind: address already in use");
}

// Redirects standard error into a file for as long as it lives.
class CapturedStderr {
 public:
  // The file is opened for reading too, because text() reads through the same descriptor. Standard
  // error is copied to a spare descriptor before dup2 replaces it; the destructor puts that copy
  // back before closing it. The object must go before the directory that holds the file.
  explicit CapturedStderr(const std::string& path) {
    file_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    ::dup2(file_, STDERR_FILENO);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  // Reads at a fixed offset, so the position shared with the redirected standard error does not
  // move and later messages are still appended. At most 64 KiB are returned, and a failed read
  // gives an empty string.
  std::string text() const {
    std::string out(1 << 16, '\0');
    ssize_t n = ::pread(file_, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

TEST_F(HttpServerTest, AcceptFailuresBackOffAndRecover) {
  CapturedStderr captured(files_.path() + "/stderr");
  // Made before the limit is lowered, because afterwards the test could not open a socket either;
  // connecting an existing one needs no new descriptor.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With the lowest free descriptor number as the limit, no new descriptor
  // can be made, so the server's accept fails.
  int lowest = ::dup(0);
  ::close(lowest);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // Copying the structure keeps the hard limit as it was, so the soft limit can be raised again
  // later. If descriptors 0 to 8 are in use, the lowest free number is 9, and a limit of 9 permits
  // no number above 8.
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  // Only plain calls until the limit is back: the sanitizers' checks of
  // virtual calls need descriptors of their own.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The kernel completes the handshake for a listening socket by itself, so this can succeed while
  // the server's accept fails. The result is kept and checked only once the limit is restored.
  int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The first failure is told while the outage lasts; reading the captured
  // file takes no descriptor.
  bool told = false;
  // Waits up to 1000 times 10 ms, about ten seconds, and leaves as soon as a full line has been
  // written.
  for (int i = 0; i < 1000 && !told; ++i) {
    told = captured.text().find('\n') != std::string::npos;
    if (!told) ::usleep(10'000);
  }
  // Long enough for several tries after it: the waits are 5, 10, 20 and 40 ms.
  ::usleep(200'000);
  // Taken before the limit goes back up, since the recovery writes a second line. The first four
  // waits add up to 75 ms, so the pause above leaves room for several silent retries.
  const std::string during = captured.text();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(told) << "nothing written while accepting failed";

  // Uses the connection that was made during the outage: it waited in the listen queue and must be
  // served once accepting works again, not lost.
  std::string request = get("/text?n=4", "1.1", "Connection: close\r\n");
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(client);
  EXPECT_EQ(answer.substr(answer.size() - 4), "abcd");

  const std::string log = captured.text();
  // The newline is kept in the line. With no newline at all, npos + 1 wraps to 0 and the line is
  // empty.
  const std::string first_line = log.substr(0, log.find('\n') + 1);
  // The message names the address the server listens on, which depends on whether the host gave it
  // an IPv6 or an IPv4 socket; both forms are accepted, with the port that is in use.
  const std::string address =
      (first_line.find("[::]") != std::string::npos ? "[::]:" : "0.0.0.0:") + std::to_string(port());
  // While the run lasted: its first failure alone, at once, with the wait.
  EXPECT_EQ(during, first_line);
  EXPECT_TRUE(has_shape(first_line.substr(0, 20), "0000/00/00 00:00:00 ")) << log;
  EXPECT_EQ(first_line.substr(20),
            "http: Accept error: accept tcp " + address + ": accept4: too many open files; retrying in 5ms\n");
  // Once accepting works again, one more line counts the whole run.
  ASSERT_GT(log.size(), first_line.size()) << log;
  const std::string second_line = log.substr(first_line.size());
  EXPECT_TRUE(has_shape(second_line.substr(0, 20), "0000/00/00 00:00:00 ")) << log;
  std::smatch m;
  // The first 20 characters are the date, the time and a blank. The minimum keeps substr from
  // throwing on a shorter line, so the match below fails with the log shown instead.
  const std::string line = second_line.substr(std::min<std::size_t>(20, second_line.size()));
  ASSERT_TRUE(std::regex_match(line, m, std::regex("http: Accept error: accept tcp (.*): accept4: too many open "
                                                   "files; failed ([0-9]+) times, waiting up to ([0-9]+)ms "
                                                   "between tries\n")))
      << log;
  EXPECT_EQ(m[1].str(), address);
  // Lower bounds only, as the number of tries depends on timing. They belong together: after waits
  // of 5 and 10 ms, the third failure is the one that waits 20 ms.
  EXPECT_GE(std::stoi(m[2].str()), 3);
  EXPECT_GE(std::stoi(m[3].str()), 20);
}

}  // namespace
