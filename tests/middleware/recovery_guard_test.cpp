/*
 * Puts a RecoveryGuard in front of handlers that throw and checks what becomes of the failure. The
 * guard answers with a line "PANIC: " plus the message, then a trace, and prints the same report
 * after "[service] ". Each test builds a GuardedChain and calls serve, which hands back the
 * captured response and the captured output together in a Served, so that the two can be compared.
 * The handlers fail through named functions, because the tests search the trace for those names.
 */
#include "middleware/recovery_guard.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/capture_fd.hpp"
#include "support/test_support.hpp"

namespace middleware {
namespace {

// The throwing functions have names of their own and stay out of line, so
// that a trace that starts at the throw point names them.

[[gnu::noinline]] void guard_test_throws_runtime_error() { throw std::runtime_error("boom before writing"); }

[[gnu::noinline]] void guard_test_throws_int() { throw 42; }

// With "short", which has five characters, at(7) throws from inside the standard library. Library
// frames may then come before this function in the trace, so its test asks for the name anywhere
// in the body and not in the first frame.
[[gnu::noinline]] char guard_test_reads_past_a_string(const std::string& s) { return s.at(7); }

// A depth of 300 gives 301 nested calls at the throw, the last one with depth 0. That is enough
// for the trace to exceed RecoveryGuard::trace_limit.
[[gnu::noinline]] int guard_test_recurses_then_throws(int depth) {
  if (depth == 0) throw std::logic_error("deep failure");
  // Reading after the call keeps it from becoming a jump.
  volatile int here = depth;
  guard_test_recurses_then_throws(depth - 1);
  return here;
}

struct Served {
  test_support::CapturingWriter w;
  std::string printed;
};

// Serves one request through a RecoveryGuard in front of handler.
class GuardedChain {
 public:
  explicit GuardedChain(platform::Handler handler) {
    // The guard goes in before the handler, so that an exception leaving the handler passes
    // through it.
    chain_.Use(std::make_unique<RecoveryGuard>());
    chain_.AppendHandler(std::move(handler));
  }
  // Can be called again on the same chain, with a new writer and a new capture for each request.
  // The capture starts after the request is built and is read right after Serve, so printed holds
  // what was written while serving.
  std::unique_ptr<Served> serve(std::string target = "/") const {
    auto served = std::make_unique<Served>();
    platform::Request r = test_support::make_request("GET", target);
    test_support::CaptureFd out;
    chain_.Serve(served->w, r);
    served->printed = out.text();
    return served;
  }

 private:
  MiddlewareChain chain_;
};

// A failure before any output gives 500. After "partial body " has gone out the status stays 200
// and the report is appended to those bytes. A content type set by the handler is kept, otherwise
// it becomes plain text. An exception that is not a std::exception is reported by its type, as in
// "unknown failure (int)".
TEST(RecoveryGuard, AnswersAFailureWithItsReportAndTrace) {
  struct GuardCase {
    std::string name;
    std::function<void(platform::ResponseWriter&)> handler;
    int sent_status;  // the first status the server's writer saw
    std::string content_type;
    std::string body_start;  // the bytes before the trace
    std::string thrower;     // a function the trace must name
  };
  const std::vector<GuardCase> cases = {
      {"before writing", [](platform::ResponseWriter&) { guard_test_throws_runtime_error(); }, 500,
       "text/plain; charset=utf-8", "PANIC: boom before writing\n", "guard_test_throws_runtime_error"},
      {"after writing",
       [](platform::ResponseWriter& w) {
         w.write("partial body ");
         guard_test_throws_runtime_error();
       },
       200, "text/plain; charset=utf-8", "partial body PANIC: boom before writing\n",
       "guard_test_throws_runtime_error"},
      {"own content type kept",
       [](platform::ResponseWriter& w) {
         w.header().set("Content-Type", "application/json");
         guard_test_throws_runtime_error();
       },
       500, "application/json", "PANIC: boom before writing\n", "guard_test_throws_runtime_error"},
      {"length of the unwritten body dropped",
       [](platform::ResponseWriter& w) {
         w.header().set("Content-Length", "2");
         guard_test_throws_runtime_error();
       },
       500, "text/plain; charset=utf-8", "PANIC: boom before writing\n", "guard_test_throws_runtime_error"},
      {"not a std exception", [](platform::ResponseWriter&) { guard_test_throws_int(); }, 500,
       "text/plain; charset=utf-8", "PANIC: unknown failure (int)\n", "guard_test_throws_int"},
      {"thrown inside the standard library", [](platform::ResponseWriter&) { guard_test_reads_past_a_string("short"); },
       500, "text/plain; charset=utf-8", "PANIC: basic_string::at: __n (which is 7)", "guard_test_reads_past_a_string"},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto handler = c.handler;
    GuardedChain chain([handler](platform::ResponseWriter& w, platform::Request&) { handler(w); });
    const auto served = chain.serve();
    const test_support::CapturingWriter& w = served->w;
    EXPECT_EQ(w.status, c.sent_status);
    ASSERT_NE(w.headers.get("Content-Type"), nullptr);
    EXPECT_EQ(*w.headers.get("Content-Type"), c.content_type);
    // A handler that announced 2 bytes and then threw would leave a length that does not fit the
    // report, so the header has to be gone.
    EXPECT_FALSE(w.headers.contains("Content-Length"));
    // This has to stop the test on a mismatch: each body_start contains "PANIC: ", so past this
    // point the search for it below cannot return npos, which would make substr throw.
    ASSERT_EQ(w.body.substr(0, c.body_start.size()), c.body_start);
    EXPECT_NE(w.body.find(c.thrower), std::string::npos) << w.body;

    // The log gets the report without the bytes written before the failure.
    const std::string report = w.body.substr(w.body.find("PANIC: "));
    // The entry ends in a newline even where the report does not, for instance when its trace was
    // cut in the middle of a line.
    const std::string entry = "[service] " + report + (report.back() == '\n' ? "" : "\n");
    EXPECT_EQ(served->printed, entry);
  }
}

TEST(RecoveryGuard, TraceStartsAtTheThrowingFunction) {
  GuardedChain chain([](platform::ResponseWriter&, platform::Request&) { guard_test_throws_runtime_error(); });
  const auto served = chain.serve();
  const std::string& body = served->w.body;
  // The message here has no newline, so the first one ends the "PANIC: " line. That line is 26
  // characters long, which puts the first frame at offset 27.
  const std::size_t first_frame = body.find('\n') + 1;
  const std::string first_line = body.substr(first_frame, body.find('\n', first_frame) - first_frame);
  EXPECT_NE(first_line.find("guard_test_throws_runtime_error"), std::string::npos) << body;
  EXPECT_NE(first_line.find("recovery_guard_test.cpp:"), std::string::npos) << body;
}

TEST(RecoveryGuard, CutsALongTraceAtTheLimit) {
  GuardedChain chain([](platform::ResponseWriter&, platform::Request&) { guard_test_recurses_then_throws(300); });
  const auto served = chain.serve();
  const std::string head = "PANIC: deep failure\n";
  const std::string& body = served->w.body;
  ASSERT_EQ(body.substr(0, head.size()), head);
  // The limit counts the bytes of the trace alone. The message line comes on top of it, and the
  // cut is exact to the byte.
  EXPECT_EQ(body.size(), head.size() + RecoveryGuard::trace_limit);
  EXPECT_NE(body.find("guard_test_recurses_then_throws"), std::string::npos);
  const std::string entry = "[service] " + body + (body.back() == '\n' ? "" : "\n");
  EXPECT_EQ(served->printed, entry);
}

// Both requests go through one chain, so the test shows that a failure leaves nothing behind in
// the guard. The empty output of the second request shows that a request without a failure is not
// logged by it.
TEST(RecoveryGuard, ServesTheNextRequestNormally) {
  GuardedChain chain([](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/fail") guard_test_throws_runtime_error();
    w.write("fine");
  });
  const auto failed = chain.serve("/fail");
  EXPECT_EQ(failed->w.status, 500);
  const auto next = chain.serve("/ok");
  EXPECT_EQ(next->w.status, 200);
  EXPECT_EQ(next->w.body, "fine");
  EXPECT_EQ(next->printed, "");
}

}  // namespace
}  // namespace middleware
