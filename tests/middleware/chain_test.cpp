/*
 * Runs requests through middleware chains against a capturing writer and checks who ran, in which
 * order, and what was answered and printed. The first two tests build chains from layers that note
 * their entry and exit, which shows the nesting and where an answer stops the descent. The others
 * use a fixture that enters a scratch directory, builds the default chain there and appends a
 * counting handler behind it. They capture the printed output around the requests, since log lines
 * and panic reports appear there and not in the response.
 */
#include "middleware/chain.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_line.hpp"
#include "support/capture_fd.hpp"
#include "support/test_support.hpp"

namespace middleware {
namespace {

using test_support::CapturingWriter;
using test_support::make_request;

// Notes its name on the way in and out; answers by itself when told to.
class NotingLayer final : public Layer {
 public:
  // The notes are held by reference, so the vector must outlive the chain that owns the layer.
  // This also lets the const Serve append to them.
  NotingLayer(std::string name, std::vector<std::string>& notes, bool answers = false)
      : name_(std::move(name)), notes_(notes), answers_(answers) {}
  void Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const override {
    notes_.push_back(name_ + ">");
    if (answers_) {
      w.write(name_);
    } else {
      next(w, r);
    }
    // Written after the inner layers have returned, so exits appear in reverse order. The status
    // is the recorder's at that moment: 0 while nothing has been written, 200 after a plain write.
    notes_.push_back(name_ + "<" + std::to_string(w.status()));
  }

 private:
  std::string name_;
  std::vector<std::string>& notes_;
  bool answers_;
};

TEST(MiddlewareChain, RunsLayersInOrderAndStopsWhereOneAnswers) {
  struct ChainCase {
    std::string name;
    std::vector<std::pair<std::string, bool>> layers;  // name, answers by itself
    std::vector<std::string> notes;
    std::string body;
  };
  const std::vector<ChainCase> cases = {
      {"empty chain", {}, {}, ""},
      {"last next does nothing", {{"a", false}}, {"a>", "a<0"}, ""},
      {"all pass on", {{"a", false}, {"b", false}, {"c", false}}, {"a>", "b>", "c>", "c<0", "b<0", "a<0"}, ""},
      {"middle answers", {{"a", false}, {"b", true}, {"c", false}}, {"a>", "b>", "b<200", "a<200"}, "b"},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    MiddlewareChain chain;
    for (const auto& [name, answers] : c.layers) {
      chain.Use(std::make_unique<NotingLayer>(name, notes, answers));
    }
    CapturingWriter w;
    platform::Request r = make_request("GET", "/");
    chain.Serve(w, r);
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(w.body, c.body);
    // The chain must not invent an answer: when no layer writes, the status stays 0.
    EXPECT_EQ(w.status, c.body.empty() ? 0 : 200);
  }
}

// Handlers and layers share one sequence. The handler gets no next to call, so the chain itself
// goes on to "after", even though the answer is already written.
TEST(MiddlewareChain, HandlerRunsThenNextAndWritesThroughTheRecorder) {
  std::vector<std::string> notes;
  MiddlewareChain chain;
  chain.Use(std::make_unique<NotingLayer>("outer", notes));
  chain.AppendHandler([&notes](platform::ResponseWriter& w, platform::Request& r) {
    notes.push_back("handler " + r.path);
    // The handler sees the recorder, not the server's writer.
    EXPECT_NE(dynamic_cast<ResponseRecorder*>(&w), nullptr);
    w.write_header(202);
    w.write("done");
  });
  chain.Use(std::make_unique<NotingLayer>("after", notes));
  CapturingWriter w;
  platform::Request r = make_request("GET", "/x");
  chain.Serve(w, r);
  const std::vector<std::string> expected = {"outer>", "handler /x", "after>", "after<202", "outer<202"};
  EXPECT_EQ(notes, expected);
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.body, "done");
}

// Runs the test in a scratch working directory and goes back afterwards.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path) {
    char buf[4096];
    // If getcwd fails, saved_ stays empty and the destructor leaves the directory as it is.
    if (::getcwd(buf, sizeof buf) != nullptr) saved_ = buf;
    EXPECT_EQ(::chdir(path.c_str()), 0);
  }
  ~WorkingDirectory() {
    if (!saved_.empty()) {
      EXPECT_EQ(::chdir(saved_.c_str()), 0);
    }
  }

 private:
  std::string saved_;
};

class DefaultChain : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("public/hello.txt", "hello from a file");
    chain_.AppendHandler([this](platform::ResponseWriter& w, platform::Request& r) {
      ++handler_calls_;
      if (r.path == "/fail") throw std::runtime_error("handler failed");
      w.write("routed");
    });
  }

  // The order of these members matters: cwd_ needs the path of dir_, and the chain is built inside
  // the scratch directory. Destruction runs backwards, so the old directory is restored before
  // dir_ goes away.
  test_support::TempDir dir_;
  WorkingDirectory cwd_{dir_.path()};
  MiddlewareChain chain_ = NewDefaultChain();
  // Atomic because the concurrent test runs the handler from several threads.
  std::atomic<int> handler_calls_ = 0;
};

// The guard comes first, then the logger, then the answer to requests the
// server shed, then the files, then the routes.
TEST_F(DefaultChain, GuardsLogsAndServesFilesBeforeTheRoutes) {
  struct DefaultCase {
    std::string target;
    bool shed;
    int status;
    std::string body_start;
    int handler_calls;
    bool logged;
  };
  const std::string refused = "503 service unavailable: the server is out of memory for request heads, try again\n";
  // In the "/fail" case the exception passes through the logger on its way to the guard, so a
  // panic report replaces the log line. The shed cases expect no handler call, and a 503 even for
  // a file that exists.
  const std::vector<DefaultCase> cases = {
      {"/hello.txt", false, 200, "hello from a file", 0, true},
      {"/service", false, 200, "routed", 1, true},
      {"/fail", false, 500, "PANIC: handler failed\n", 1, false},
      {"/hello.txt", true, 503, refused, 0, true},
      {"/service", true, 503, refused, 0, true},
  };
  for (const DefaultCase& c : cases) {
    SCOPED_TRACE(c.target + (c.shed ? " shed" : ""));
    handler_calls_ = 0;
    CapturingWriter w;
    platform::Request r = make_request("GET", c.target);
    r.shed = c.shed;
    test_support::CaptureFd out;
    chain_.Serve(w, r);
    const std::string printed = out.text();
    EXPECT_EQ(w.status, c.status);
    // Only the start is compared, so a body may go on after the expected text.
    EXPECT_EQ(w.body.substr(0, c.body_start.size()), c.body_start);
    EXPECT_EQ(handler_calls_, c.handler_calls);
    const std::string log_tail = " | localhost:3000 | GET " + c.target + "\n";
    // The size test comes first because the subtraction would wrap around for output shorter than
    // the tail.
    const bool has_log_line = printed.size() >= log_tail.size() &&
                              printed.compare(printed.size() - log_tail.size(), log_tail.size(), log_tail) == 0;
    EXPECT_EQ(has_log_line, c.logged) << printed;
    if (c.status == 500) {
      EXPECT_EQ(printed.rfind("[service] PANIC: handler failed\n", 0), 0u);
    }
    const std::string* retry = w.sent.get("Retry-After");
    // Checks both directions: shed requests carry the field with "1", and the others must not.
    EXPECT_EQ(retry != nullptr && *retry == "1", c.shed);
    if (c.shed) {
      EXPECT_NE(printed.find("| 503 | \t"), std::string::npos) << printed;
    }
  }
}

// Many threads share one chain; every log entry arrives whole.
TEST_F(DefaultChain, ServesConcurrentRequestsWithWholeLogLines) {
  constexpr int threads = 4;
  constexpr int requests = 50;
  test_support::CaptureFd out;
  std::vector<std::thread> workers;
  // Each thread counts in its own element, so no lock is needed; the vector is read only after the
  // joins.
  std::vector<int> failures(threads, 0);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([this, t, &failures] {
      for (int i = 0; i < requests; ++i) {
        CapturingWriter w;
        platform::Request r = make_request("GET", i % 2 == 0 ? "/hello.txt" : "/fail");
        chain_.Serve(w, r);
        if (w.status != (i % 2 == 0 ? 200 : 500)) ++failures[t];
      }
    });
  }
  // All workers must be done before the output is read, or late lines would be missing from the
  // counts.
  for (std::thread& worker : workers) worker.join();
  const std::string printed = out.text();
  EXPECT_EQ(failures, std::vector<int>(threads, 0));

  int log_lines = 0;
  int panics = 0;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    // Lines without the prefix are skipped. An entry broken up or merged with another still shows,
    // by failing to parse or by leaving a count short.
    if (line.rfind("[service] ", 0) != 0) continue;
    if (line.rfind("[service] PANIC: handler failed", 0) == 0) {
      ++panics;
    } else {
      // getline removed the newline, so it is put back for the parser.
      const auto logged = test_support::parse_log_line(line + "\n");
      ASSERT_TRUE(logged.has_value()) << line;
      EXPECT_EQ(logged->status, "200");
      EXPECT_EQ(logged->rest, "localhost:3000 | GET /hello.txt");
      ++log_lines;
    }
  }
  // 4 threads with 50 requests make 200, and the even and odd turns split them into 100 log lines
  // and 100 panics.
  EXPECT_EQ(log_lines, threads * requests / 2);
  EXPECT_EQ(panics, threads * requests / 2);
}

}  // namespace
}  // namespace middleware
