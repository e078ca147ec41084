// The real binary with every tool slot held by runs of a fake docker CLI that
// end when the test lets them: requests queued behind them whose clients
// leave never run and are logged 499, clients that still read are answered,
// a fresh request is next in line however many left, and past the bound on
// waiters a request gets 503 with Retry-After: 1 at once. The counts come
// from the service's own sizing by the CPUs it may run on.
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/checks.hpp"
#include "e2e/service.hpp"
#include "fuzz/wire_check.hpp"
#include "platform/process/run_slots.hpp"
#include "support/raw_client.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The tool slots the service gave itself, from the CPUs it may run on.
std::size_t slots_of(pid_t service) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(service, sizeof set, &set) != 0) return 0;
  return platform::RunSlots::slots_for(CPU_COUNT(&set));
}

// A service whose tool runs wait until the test lets them end.
class HeldRuns {
 public:
  HeldRuns()
      : gate_(scratch_.mkdir("gate")),
        calls_(scratch_.path() + "/calls"),
        service_{{{"FAKE_DOCKER_GATE", gate_}, {"FAKE_DOCKER_LOG", calls_}}} {}
  // A test that failed part way leaves no run waiting for ever.
  ~HeldRuns() { let_runs_end(); }
  HeldRuns(const HeldRuns&) = delete;
  HeldRuns& operator=(const HeldRuns&) = delete;

  // Starts the service and fills every tool slot with a listing that waits.
  std::string start() {
    if (std::string error = service_.start(); !error.empty()) return error;
    slots_ = slots_of(service_.pid());
    if (slots_ == 0) return "the service's CPUs are unknown";
    for (std::size_t i = 0; i < slots_; ++i) {
      busy_.push_back(std::make_unique<test_support::RawClient>(Service::port));
      if (!busy_.back()->send(close_after("GET /service"))) return "a listing could not be sent";
    }
    if (!test_support::wait_until("a run in every slot", [&] { return runs() == slots_; }))
      return "the listings did not all start";
    return {};
  }
  // Lets every run end, those waiting now and those to come.
  void let_runs_end() const { std::ofstream(gate_ + "/all").put('x'); }
  // The listings that held the slots each got their list.
  void expect_busy_answered() {
    for (auto& c : busy_) {
      ASSERT_TRUE(c->read_to_close());
      const wire::Reading r = wire::read_responses(c->received());
      ASSERT_EQ(r.complete_count(), 1u) << c->received();
      EXPECT_EQ(r.responses[0].status, 200);
    }
  }

  // The runs started so far: the fake ends its record of each with "--".
  std::size_t runs() const {
    std::ifstream in(calls_);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line == "--" ? 1 : 0;
    return n;
  }
  // The request log so far, each line as "STATUS METHOD PATH".
  std::vector<std::string> logged() const {
    static const std::regex line(R"(\[service\] \S+ \| (\d+) \| \t \S+ \| [^|]* \| (\S+) (.*))");
    std::vector<std::string> out;
    std::istringstream in(service_.out());
    for (std::string text; std::getline(in, text);) {
      std::smatch m;
      if (std::regex_match(text, m, line))
        out.push_back(std::string(m[1]) + " " + std::string(m[2]) + " " + std::string(m[3]));
    }
    return out;
  }
  std::size_t slots() const { return slots_; }
  const Service& service() const { return service_; }

  static std::string close_after(const std::string& request_line) {
    return request_line + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  }

 private:
  test_support::TempDir scratch_;
  std::string gate_;
  std::string calls_;
  Service service_;
  std::size_t slots_ = 0;
  std::vector<std::unique_ptr<test_support::RawClient>> busy_;
};

std::size_t count_of(const std::vector<std::string>& lines, const std::string& wanted) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), wanted));
}

TEST(RunQueue, SixHundredClientsThatSendAndCloseGetNoRunAndAFreshListingIsNextInLine) {
  HeldRuns held;
  ASSERT_EQ(held.start(), "");
  // As `printf 'GET /service ...' | nc -q0` in a loop: each sends its
  // request and closes at once.
  constexpr std::size_t gone = 600;
  for (std::size_t i = 0; i < gone; ++i) {
    test_support::RawClient c(Service::port);
    ASSERT_TRUE(c.send("GET /service HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
  }
  // Each is dropped from the queue as its end of stream comes (499), or
  // turned away at the bound (503) while others wait to be dropped.
  std::vector<std::string> lines;
  ASSERT_TRUE(test_support::wait_until(
      "the end of every gone client's request",
      [&] {
        lines = held.logged();
        return lines.size() >= gone;
      },
      60s))
      << "only " << lines.size() << " of the closed clients' requests ended";
  EXPECT_EQ(count_of(lines, "499 GET /service") + count_of(lines, "503 GET /service"), gone);
  EXPECT_GT(count_of(lines, "499 GET /service"), 0u);
  EXPECT_EQ(held.runs(), held.slots()) << "a run started for a client that had left";

  // A fresh listing waits only for the runs in progress.
  test_support::RawClient fresh(Service::port);
  ASSERT_TRUE(fresh.send(HeldRuns::close_after("GET /service")));
  held.let_runs_end();
  ASSERT_TRUE(fresh.read_to_close());
  const wire::Reading r = wire::read_responses(fresh.received());
  ASSERT_EQ(r.complete_count(), 1u) << fresh.received();
  EXPECT_EQ(r.responses[0].status, 200);
  EXPECT_EQ(held.runs(), held.slots() + 1) << "runs started for clients that had left";
  held.expect_busy_answered();
  // Nothing of it is a failure of the docker CLI.
  EXPECT_EQ(held.service().err(), "");
}

TEST(RunQueue, AQueuedRequestWhoseClientEndsItsStreamRightBehindItIsDroppedOneWithMoreBehindIsAnswered) {
  struct Case {
    const char* what;
    std::string sent;
    void (*leave)(test_support::RawClient& c);
    std::vector<std::string> logged;  // once the held runs ended
    std::size_t runs;                 // besides the held ones
    std::vector<int> answers;         // read to the close; a closed client reads none
  };
  const std::string listing = "GET /service HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string start = "POST /extension HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const Case cases[] = {
      {"a listing's client closes",
       listing,
       [](test_support::RawClient& c) { c.close(); },
       {"499 GET /service"},
       0,
       {}},
      {"a start's client closes", start, [](test_support::RawClient& c) { c.close(); }, {"499 POST /extension"}, 0, {}},
      {"a listing's client half-closes: nothing is sent, the connection closes",
       listing,
       [](test_support::RawClient& c) { c.shutdown_write(); },
       {"499 GET /service"},
       0,
       {}},
      {"a client half-closes behind a second listing: both are answered",
       listing + listing,
       [](test_support::RawClient& c) { c.shutdown_write(); },
       {"200 GET /service", "200 GET /service"},
       2,
       {200, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldRuns held;
    ASSERT_EQ(held.start(), "");
    test_support::RawClient client(Service::port);
    ASSERT_TRUE(client.send(c.sent));
    c.leave(client);
    if (c.logged.front().rfind("499 ", 0) == 0) {
      // Dropped while every slot is held: its end of stream is the event.
      ASSERT_TRUE(test_support::wait_until("the log line of the dropped request", [&] {
        return !held.logged().empty();
      })) << "the request was not dropped";
      EXPECT_EQ(held.logged(), c.logged);
    }
    held.let_runs_end();
    held.expect_busy_answered();
    if (client.connected()) {
      ASSERT_TRUE(client.read_to_close());
      const wire::Reading r = wire::read_responses(client.received());
      std::vector<int> statuses;
      for (std::size_t i = 0; i < r.complete_count(); ++i) statuses.push_back(r.responses[i].status);
      EXPECT_EQ(statuses, c.answers) << client.received();
    }
    ASSERT_TRUE(test_support::wait_until("the log line of every request",
                                         [&] { return held.logged().size() == held.slots() + c.logged.size(); }));
    std::vector<std::string> lines = held.logged();
    lines.erase(std::remove(lines.begin(), lines.end(), "200 GET /service"), lines.end());
    std::vector<std::string> wanted = c.logged;
    wanted.erase(std::remove(wanted.begin(), wanted.end(), "200 GET /service"), wanted.end());
    EXPECT_EQ(lines, wanted);
    EXPECT_EQ(held.runs(), held.slots() + c.runs);
  }
}

TEST(RunQueue, PastItsBoundOnWaitersARequestGets503WithRetryAfterAtOnce) {
  HeldRuns held;
  ASSERT_EQ(held.start(), "");
  const std::size_t bound = platform::RunSlots::waiting_bound_for(held.slots());
  constexpr std::size_t past = 3;
  // Whichever come last once as many wait as the bound allows are turned
  // away; the others keep waiting.
  std::vector<std::unique_ptr<test_support::RawClient>> clients;
  for (std::size_t i = 0; i < bound + past; ++i) {
    clients.push_back(std::make_unique<test_support::RawClient>(Service::port));
    ASSERT_TRUE(clients.back()->send(HeldRuns::close_after(i % 2 == 0 ? "GET /service" : "POST /extension")));
  }
  // Reads the answers that have come, each to its close.
  std::vector<int> status(clients.size(), 0);
  auto gather = [&] {
    std::vector<pollfd> ready;
    for (const auto& c : clients) ready.push_back(pollfd{c->fd(), POLLIN, 0});
    ::poll(ready.data(), ready.size(), 50);
    std::size_t refused = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (status[i] == 0 && ready[i].revents != 0 && clients[i]->read_to_close(5s)) {
        const wire::Reading r = wire::read_responses(clients[i]->received());
        status[i] = r.complete_count() == 1 ? r.responses[0].status : -1;
        if (status[i] == 503) {
          const std::string* retry = r.responses[0].field("Retry-After");
          EXPECT_TRUE(retry != nullptr && *retry == "1") << i;
        }
      }
      refused += status[i] == 503 ? 1 : 0;
    }
    return refused;
  };
  // Every run is still held: the refusals come at once, not after a run.
  ASSERT_TRUE(test_support::wait_until("the refusals past the bound", [&] { return gather() == past; }))
      << "refused: " << gather();
  EXPECT_EQ(held.runs(), held.slots());
  held.let_runs_end();
  ASSERT_TRUE(test_support::wait_until(
      "an answer to every waiter",
      [&] {
        gather();
        return std::count(status.begin(), status.end(), 0) == 0;
      },
      60s));
  EXPECT_EQ(static_cast<std::size_t>(std::count(status.begin(), status.end(), 503)), past);
  EXPECT_EQ(static_cast<std::size_t>(std::count(status.begin(), status.end(), 200)), bound)
      << "each waiter within the bound got its run";
  EXPECT_EQ(held.runs(), held.slots() + bound);
  held.expect_busy_answered();
  EXPECT_EQ(held.service().err(), "");
}

}  // namespace
}  // namespace e2e
