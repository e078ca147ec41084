// The real binary with a log that cannot be written: standard output that
// fails every write (a full device, a reader gone) loses its lines, and
// standard error says so once with their count; standard error that is not
// read holds a bounded backlog of diagnostics and says how many it dropped
// once it is read again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/checks.hpp"
#include "e2e/service.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

TEST(LogLosses, LinesThatStandardOutputRefusesAreCountedAndToldOnce) {
  struct Case {
    const char* name;
    const char* error;
  };
  for (const Case& c : {Case{"a full device", "No space left on device"}, Case{"a reader gone", "Broken pipe"}}) {
    SCOPED_TRACE(c.name);
    int out = -1;
    int pipe_ends[2] = {-1, -1};
    if (std::string(c.name) == "a full device") {
      out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else {
      ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
      ::close(pipe_ends[0]);
      out = pipe_ends[1];
    }
    ASSERT_GE(out, 0);
    Service service;
    service.output_to(out);
    ASSERT_EQ(service.start(), "");
    ::close(out);
    // Each request is answered all the same, and has a line that is lost.
    constexpr int requests = 5;
    for (int i = 0; i < requests; ++i) {
      const test_support::ParsedResponse answer = get("/nowhere/" + std::to_string(i));
      ASSERT_TRUE(answer.complete) << answer.raw;
      EXPECT_EQ(answer.status, 404);
    }
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait_exit(20), 0);
    EXPECT_EQ(stamped_texts(service.err()),
              (std::vector<std::string>{std::string("http: writing the log to standard output failed: ") + c.error +
                                            "; log lines are lost until it takes them again",
                                        "http: 5 log lines lost to failed writes on standard output"}))
        << service.err();
  }
}

// What arrives on fd within limit, until done(text) holds.
template <typename Done>
std::string read_until(int fd, Done done, std::chrono::milliseconds limit = 20s) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (!done(text)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(LogLosses, DiagnosticsForAStandardErrorNotReadAreBoundedAndTheDroppedAreCounted) {
  int err[2] = {-1, -1};
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ::fcntl(err[1], F_SETPIPE_SZ, 64 * 1024);
  // Each failed run leaves about a kilobyte of diagnostics.
  Service service{{{"FAKE_DOCKER_EXIT", "1"}, {"FAKE_DOCKER_STDERR", std::string(1000, 'w')}}};
  service.errors_to(err[1]);
  ASSERT_EQ(service.start(), "");
  ::close(err[1]);

  // Far more than the pipe and the queue hold together, from a few clients.
  constexpr int clients = 4;
  constexpr int runs_each = 100;
  std::vector<std::thread> threads;
  std::vector<int> failed(clients, 0);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&failed, c] {
      for (int i = 0; i < runs_each; ++i) failed[c] += post("/extension").status == 500 ? 1 : 0;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed, std::vector<int>(clients, runs_each));

  static const std::regex note(R"(http: standard error was not read; (\d+) diagnostic lines? dropped)");
  const std::string said = read_until(err[0], [](const std::string& text) { return std::regex_search(text, note); });
  ::close(err[0]);
  int shown = 0;
  int dropped = -1;
  for (const std::string& line : stamped_texts(said)) {
    std::smatch m;
    if (line == "exit status 1") {
      ++shown;
    } else if (std::regex_match(line, m, note)) {
      EXPECT_EQ(dropped, -1) << "dropped lines told twice";
      dropped = std::stoi(m[1]);
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_GT(shown, 0);
  EXPECT_GT(dropped, 0) << "nothing was dropped";
  EXPECT_EQ(shown + dropped, clients * runs_each);
}

}  // namespace
}  // namespace e2e
