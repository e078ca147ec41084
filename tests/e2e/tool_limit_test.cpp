// The real binary with a slow fake docker CLI: never more tool runs at once
// than the limit, every request answered in turn, and a queued request whose
// client has gone never runs.
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/checks.hpp"
#include "e2e/service.hpp"
#include "platform/process/run_slots.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The limit the service sets for itself: twice its CPUs, at least 4.
std::size_t run_limit() { return service_tool_slots(); }

std::vector<int> numbers_in(const std::string& path) {
  std::ifstream in(path);
  std::vector<int> out;
  for (int n; in >> n;) out.push_back(n);
  return out;
}

TEST(ToolLimit, ManyListingsAtOnceRunAtMostTheLimitAndAllAreAnswered) {
  test_support::TempDir scratch;
  const std::string running = scratch.mkdir("running");
  Service service{{{"FAKE_DOCKER_RUNNING", running}, {"FAKE_DOCKER_SLEEP", "0.3"}}};
  ASSERT_EQ(service.start(), "");
  const std::size_t limit = run_limit();
  // No more than may run and wait at once: past that a request is turned away.
  const std::size_t clients =
      std::min(std::max<std::size_t>(50, 2 * limit + 1), limit + platform::RunSlots::waiting_bound_for(limit));
  std::vector<std::unique_ptr<test_support::RawClient>> all;
  for (std::size_t i = 0; i < clients; ++i) {
    all.push_back(std::make_unique<test_support::RawClient>(Service::port));
    ASSERT_TRUE(all.back()->connected());
    all.back()->send("GET /service HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : all) {
    test_support::ParsedResponse r = test_support::read_response(c->fd());
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200) << r.raw;
  }
  const std::vector<int> counts = numbers_in(running + ".counts");
  ASSERT_EQ(counts.size(), clients) << "each request had its own run";
  const int most = *std::max_element(counts.begin(), counts.end());
  EXPECT_LE(static_cast<std::size_t>(most), limit);
  EXPECT_GE(most, 2) << "the runs never overlapped";
}

TEST(ToolLimit, AQueuedRequestWhoseClientWentNeverRuns) {
  test_support::TempDir scratch;
  const std::string log = scratch.path() + "/calls";
  Service service{{{"FAKE_DOCKER_LOG", log}, {"FAKE_DOCKER_SLEEP", "1"}}};
  ASSERT_EQ(service.start(), "");
  const std::size_t limit = run_limit();
  std::vector<std::unique_ptr<test_support::RawClient>> busy;
  for (std::size_t i = 0; i < limit; ++i) {
    busy.push_back(std::make_unique<test_support::RawClient>(Service::port));
    busy.back()->send("GET /service HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(test_support::wait_until("the docker CLI's runs up to the limit", [&] {
    return children_of(service.pid()).size() == limit;
  })) << "the runs did not start";
  {
    test_support::RawClient impatient(Service::port);
    impatient.send("GET /service HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::uint16_t port = local_port(impatient.fd());
    ASSERT_TRUE(
        test_support::wait_until("the service to read the request", [&] { return service_has_read_all(port); }));
    EXPECT_EQ(children_of(service.pid()).size(), limit) << "a run past the limit started";
    // The client goes with a reset.
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(impatient.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  }
  for (auto& c : busy) EXPECT_EQ(test_support::read_response(c->fd()).status, 200);
  // The request is logged once its wait for a slot has ended without a run:
  // past that line its run can no longer start.
  EXPECT_TRUE(test_support::wait_until("the gone client's log line",
                                       [&] { return service.out().find("| 499 |") != std::string::npos; }));
  // The fake ends the record of each call with a line "--".
  std::ifstream in(log);
  std::size_t calls = 0;
  for (std::string line; std::getline(in, line);) calls += line == "--" ? 1 : 0;
  EXPECT_EQ(calls, limit) << "the gone client's run started";
  EXPECT_TRUE(test_support::wait_until("every child reaped", [&] { return children_of(service.pid()).empty(); }));
}

}  // namespace
}  // namespace e2e
