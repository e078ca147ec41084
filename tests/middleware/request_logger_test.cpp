#include "middleware/request_logger.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/log_line.hpp"
#include "support/capture_fd.hpp"
#include "support/test_support.hpp"

namespace middleware {
namespace {

using namespace std::chrono_literals;

// The tab before the duration is part of the layout, and rendering has to keep it.
constexpr std::string_view service_layout =
    "{{.StartTime}} | {{.Status}} | \t {{.Duration}} | {{.Hostname}} | {{.Method}} {{.Path}}";

// The duration of 1500ns is rendered as 1.5µs, which shows both the choice of unit and the
// fraction. The path holds a space and a letter outside ASCII, and both must come out unescaped.
RequestLogEntry sample_entry() {
  return {"2021-11-05T10:20:30+02:00", 201, 1500ns, "example.com:8080", "GET", "/a b/é"};
}

// Text that is not a known, closed placeholder is copied as it stands: {{.Unknown}} stays, and so
// does {{.Duration without its closing braces. Placeholders may touch, and an empty layout gives
// an empty line.
TEST(LogLineLayout, RendersEveryFieldInPlace) {
  struct LayoutCase {
    std::string layout;
    std::string line;
  };
  const std::vector<LayoutCase> cases = {
      {std::string(service_layout), "2021-11-05T10:20:30+02:00 | 201 | \t 1.5µs | example.com:8080 | GET /a b/é"},
      {"{{.Method}}{{.Path}}", "GET/a b/é"},
      {"[{{.Status}}] {{.Unknown}} {{.Duration", "[201] {{.Unknown}} {{.Duration"},
      {"", ""},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(LogLineLayout(c.layout).Render(sample_entry()), c.line);
  }
}

// A raw newline would let a path start a log line of its own, so control bytes become \x0a and the
// like. The limit lies between 0x1f, which is escaped, and 0x20, which is not. Valid UTF-8 such as
// é and € passes, and so does a backslash. The NUL case gives its length of 6, since a string
// built from the bare literal would end at the NUL.
TEST(LogLineLayout, EscapesControlBytesOfHostAndPath) {
  struct EscapeCase {
    std::string raw;
    std::string logged;
  };
  const std::vector<EscapeCase> cases = {
      {"/plain/path", "/plain/path"},
      {"/a\n[service] forged", "/a\\x0a[service] forged"},
      {"/cr\r\nlf", "/cr\\x0d\\x0alf"},
      {"/tab\there", "/tab\\x09here"},
      {"/del\x7f", "/del\\x7f"},
      {std::string("/nul\0x", 6), "/nul\\x00x"},
      {"/\x1b[31mred", "/\\x1b[31mred"},
      {"/\x1f\x20", "/\\x1f "},
      {"/caf\xc3\xa9/\xe2\x82\xac", "/caf\xc3\xa9/\xe2\x82\xac"},
      {"/back\\slash", "/back\\slash"},
      // A C1 control (CSI), a right-to-left override and a byte that is not
      // UTF-8: escaped like the C0 controls.
      {"/\xc2\x9b"
       "31mred",
       "/\\u{009b}31mred"},
      {"/\xe2\x80\xaetxt.exe", "/\\u{202e}txt.exe"},
      {"/\xff\xfe", "/\\xff\\xfe"},
  };
  const LogLineLayout layout("{{.Hostname}}|{{.Method}}|{{.Path}}");
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.logged);
    RequestLogEntry entry = sample_entry();
    // The same raw text goes into host and path, so one expected text checks that both fields are
    // escaped alike.
    entry.Hostname = c.raw;
    entry.Path = c.raw;
    EXPECT_EQ(layout.Render(entry), c.logged + "|GET|" + c.logged);
  }
}

// Serves one request through a RequestLogger and a handler, returning what
// went to standard output.
std::string log_of(platform::Request r, const platform::Handler& handler) {
  MiddlewareChain chain;
  chain.Use(std::make_unique<RequestLogger>());
  chain.AppendHandler(handler);
  test_support::CapturingWriter w;
  test_support::CaptureFd out;
  // Serve works on this function's own copy of the request, and the output is read while the
  // capture is still in place.
  chain.Serve(w, r);
  return out.text();
}

// The path is logged decoded and without its query: /%73ervice gives /service. Decoding comes
// before escaping, so %0A turns into a newline and is then printed as \x0a, which keeps the entry
// on one line. A handler that does nothing is logged with status 0.
TEST(RequestLogger, WritesOneLinePerCompletedRequest) {
  struct LoggerCase {
    std::string method;
    std::string target;
    std::string host;
    int status;        // set by the handler; 0 for none, -1 for an empty body only
    std::string head;  // the status as logged
    std::string tail;  // the line after the duration
  };
  const std::vector<LoggerCase> cases = {
      {"GET", "/service?x=1", "localhost:3000", 201, "201", "localhost:3000 | GET /service"},
      {"HEAD", "/%73ervice", "h", 200, "200", "h | HEAD /service"},
      {"POST", "/a%0A[service] forged", "h", 404, "404", "h | POST /a\\x0a[service] forged"},
      {"GET", "/empty", "h", -1, "200", "h | GET /empty"},
      {"GET", "/silent", "h", 0, "0", "h | GET /silent"},
      {"GET", "/", "evil\r\nhost", 0, "0", "evil\\x0d\\x0ahost | GET /"},
  };
  for (const LoggerCase& c : cases) {
    SCOPED_TRACE(c.target);
    const int status = c.status;
    const std::string printed = log_of(test_support::make_request(c.method, c.target, c.host),
                                       [status](platform::ResponseWriter& w, platform::Request&) {
                                         if (status > 0) w.write_header(status);
                                         // Even an empty write counts as starting the response, so
                                         // this case is logged as 200 and not as 0.
                                         if (status < 0) w.write("");
                                       });
    const auto line = test_support::parse_log_line(printed);
    ASSERT_TRUE(line.has_value()) << printed;
    EXPECT_EQ(line->status, c.head);
    EXPECT_EQ(line->rest, c.tail);
  }
}

// A body that the server refuses after the handler: the answer on the wire
// is the server's, and so is the status logged.
struct RefusedBody final : platform::BodyReader {
  int replacing = 0;
  int settled = 0;
  // Reports the end of the body at once, so a handler would find nothing to read.
  std::size_t read(char*, std::size_t) override { return 0; }
  // A result of 0 leaves the handler's status in force, and any other value is the status sent in
  // its place. The calls are counted because the logger must ask exactly once.
  int settle() override {
    ++settled;
    return replacing;
  }
};

TEST(RequestLogger, LogsTheStatusThatTheServerSendsInPlaceOfTheHandlers) {
  for (int replacing : {0, 400}) {
    SCOPED_TRACE(replacing);
    RefusedBody body;
    body.replacing = replacing;
    platform::Request r = test_support::make_request("POST", "/extension");
    // The request holds a pointer to body. The copy that log_of serves therefore reaches this same
    // object, and its settled count can be read here afterwards.
    r.body = &body;
    const std::string printed = log_of(r, [](platform::ResponseWriter& w, platform::Request&) { w.write_header(201); });
    const auto line = test_support::parse_log_line(printed);
    ASSERT_TRUE(line.has_value()) << printed;
    EXPECT_EQ(line->status, replacing == 0 ? "201" : "400");
    EXPECT_EQ(body.settled, 1);
  }
}

// The later layers take at least 2 ms: that time is what the line measures.
TEST(RequestLogger, MeasuresTheTimeOfTheLaterLayers) {
  const std::string printed =
      log_of(test_support::make_request("GET", "/slow"),
             [](platform::ResponseWriter&, platform::Request&) { std::this_thread::sleep_for(2ms); });
  // Two milliseconds or more print as milliseconds or seconds, never as less.
  const auto line = test_support::parse_log_line(printed);
  ASSERT_TRUE(line.has_value()) << printed;
  // The two smaller units are ruled out by name, because a test for a final "s" would match any
  // unit.
  EXPECT_FALSE(line->duration.ends_with("ns") || line->duration.ends_with("µs")) << line->duration;
}

// The handler has already written when it throws, and still no line may appear. The logger must
// let the exception through unchanged, which the comparison of its message confirms.
TEST(RequestLogger, LetsAFailurePassWithoutALine) {
  MiddlewareChain chain;
  chain.Use(std::make_unique<RequestLogger>());
  chain.AppendHandler([](platform::ResponseWriter& w, platform::Request&) {
    w.write("partial");
    throw std::runtime_error("handler failed");
  });
  test_support::CapturingWriter w;
  platform::Request r = test_support::make_request("GET", "/");
  test_support::CaptureFd out;
  bool passed = false;
  try {
    chain.Serve(w, r);
  } catch (const std::runtime_error& e) {
    passed = std::string(e.what()) == "handler failed";
  }
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace middleware
