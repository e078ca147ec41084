// The real binary under the stop signals: requests in progress end whole and
// the process exits 0; a second signal, or the end of 30 seconds of grace,
// cuts them and exits 1.
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/checks.hpp"
#include "e2e/private_network.hpp"
#include "e2e/service.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

bool refused() { return !test_support::RawClient(Service::port).connected(); }

TEST(Shutdown, EachStopSignalLetsTheListingInProgressEndWithCloseThenExitsZero) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    Service service{{{"FAKE_DOCKER_SLEEP", "1"}}};
    ASSERT_EQ(service.start(), "");
    // An idle keep-alive connection, after an answer.
    test_support::RawClient idle(Service::port);
    idle.send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(test_support::read_response(idle.fd()).status, 404);
    test_support::RawClient slow(Service::port);
    slow.send("GET /service HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(test_support::wait_until("the docker CLI's run", [&] { return !children_of(service.pid()).empty(); }))
        << "the docker CLI never ran";

    ::kill(service.pid(), signal);
    // The idle connection closes, and no new client gets in.
    EXPECT_EQ(idle.read_all(), "");
    EXPECT_TRUE(test_support::wait_until("the listener to close", refused)) << "still accepting";
    test_support::ParsedResponse answer = test_support::read_response(slow.fd());
    ASSERT_TRUE(answer.complete) << answer.raw;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "null");
    ASSERT_NE(answer.headers.get("Connection"), nullptr) << answer.raw;
    EXPECT_EQ(*answer.headers.get("Connection"), "close");
    EXPECT_EQ(slow.read_all(), "") << "more after the last answer";
    EXPECT_EQ(service.wait_exit(10), 0);
    EXPECT_EQ(service.err(), "");
  }
}

TEST(Shutdown, DownloadInFlightEndsWhole) {
  Service service;
  // Far more than the socket buffers of both sides hold.
  std::string big(64 << 20, 'b');
  service.dir().write("public/big.bin", big);
  ASSERT_EQ(service.start(), "");
  test_support::RawClient client(Service::port);
  client.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string first = client.read_exact(1024);
  ASSERT_EQ(first.size(), 1024u);

  ::kill(service.pid(), SIGTERM);
  // The client reads nothing meanwhile, so the download is still under way
  // when the listener closes.
  EXPECT_TRUE(test_support::wait_until("the listener to close", refused)) << "still accepting while the download runs";
  const std::string rest = client.read_all();
  const std::string all = first + rest;
  const std::size_t body = all.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(all.size() - body - 4, big.size()) << "the download was cut";
  EXPECT_EQ(service.wait_exit(10), 0);
}

// A terminal's Ctrl-C sends SIGINT to the whole foreground process group.
// The start in flight still ends whole: the docker CLI runs in a group of its
// own, so only the service's orderly stop waits for it.
TEST(Shutdown, InterruptToTheWholeGroupLetsTheStartInFlightEnd) {
  Service service{{{"FAKE_DOCKER_SLEEP", "2"}}};
  service.own_process_group();
  ASSERT_EQ(service.start(), "");
  ASSERT_EQ(::getpgid(service.pid()), service.pid());
  auto created = std::async(std::launch::async, [] { return post("/extension"); });
  // The docker CLI is under way once it has started its own child (the sleep):
  // the signal comes after the spawn has put it in its group.
  ASSERT_TRUE(test_support::wait_until("the docker CLI's own child", [&] {
    for (const auto& [tool, state] : children_of(service.pid())) {
      if (!children_of(tool).empty()) return true;
    }
    return false;
  })) << "the docker CLI never ran";

  ASSERT_EQ(::kill(-service.pid(), SIGINT), 0);
  test_support::ParsedResponse answer = created.get();
  ASSERT_TRUE(answer.complete) << answer.raw;
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(std::regex_match(answer.body, std::regex("[0-9a-f]{64}\n"))) << answer.body;
  EXPECT_EQ(service.wait_exit(10), 0);
  EXPECT_EQ(service.err(), "");
}

// Peers that would never let a stop end in time: a download nobody reads,
// a body that stopped after its first byte, a request still waiting for a
// tool slot. The stop answers the waiting one 503 at once, cuts the two
// others once they have made no progress for a while, lets the runs in
// progress end, and exits 0 well within the grace.
TEST(Shutdown, PeersThatMakeNoProgressAreCutAndQueuedRunsRefusedSoTheStopEndsWithZero) {
  constexpr int cpus = 4;
  Service service{{{"FAKE_DOCKER_SLEEP", "3"}}};
  service.limit_cpus(cpus);
  // The service runs twice as many tools at once as it has CPUs, at least
  // 4; it gets the first cpus of this process's own.
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  const int slots = std::max(4, 2 * std::min(cpus, CPU_COUNT(&own)));
  service.dir().write("public/big.bin", std::string(std::size_t{16} << 20, 'b'));
  ASSERT_EQ(service.start(), "");
  const std::string listing = "GET /service HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<test_support::RawClient>> runs;
  for (int i = 0; i < slots; ++i) {
    runs.push_back(std::make_unique<test_support::RawClient>(Service::port));
    ASSERT_TRUE(runs.back()->send(listing));
  }
  ASSERT_TRUE(test_support::wait_until("a run in every slot",
                                       [&] { return children_of(service.pid()).size() == runs.size(); }));
  test_support::RawClient queued(Service::port);
  ASSERT_TRUE(queued.send(listing));
  test_support::RawClient unread(Service::port, 4096);
  ASSERT_TRUE(unread.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  test_support::RawClient trickle(Service::port);
  ASSERT_TRUE(trickle.send("POST /extension HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n"));
  for (test_support::RawClient* c : {&queued, &unread, &trickle}) {
    const std::uint16_t port = local_port(c->fd());
    ASSERT_TRUE(
        test_support::wait_until("the service to read each request", [&] { return service_has_read_all(port); }));
  }

  ::kill(service.pid(), SIGTERM);
  ASSERT_TRUE(read_responses_until(queued, 1));
  const wire::Reading refused_run = wire::read_responses(queued.received());
  EXPECT_EQ(refused_run.responses[0].status, 503);
  EXPECT_EQ(refused_run.responses[0].body, "503 service unavailable: the server is stopping, try again\n");
  const std::string* retry = refused_run.responses[0].field("Retry-After");
  EXPECT_TRUE(retry != nullptr && *retry == "1");
  EXPECT_TRUE(queued.read_to_close());
  for (auto& run : runs) {
    ASSERT_TRUE(run->read_to_close(20s));
    const wire::Reading r = wire::read_responses(run->received());
    ASSERT_EQ(r.complete_count(), 1u) << "a run in progress was cut";
    EXPECT_EQ(r.responses[0].status, 200);
  }
  EXPECT_TRUE(trickle.read_to_close(20s));
  EXPECT_TRUE(unread.read_to_close(20s));
  // Only peers that made no progress were cut: the stop went well.
  EXPECT_EQ(service.wait_exit(60), 0) << service.err();
  // Each is in the log with what it came to.
  const std::string out = service.out();
  EXPECT_NE(out.find("GET /big.bin"), std::string::npos) << out;
  EXPECT_NE(out.find("POST /extension"), std::string::npos) << out;
  EXPECT_EQ(service.err().find("shutdown: cut"), std::string::npos) << service.err();
  // A run the stop turned away is no failure of the docker CLI, nor a want
  // of descriptors.
  EXPECT_EQ(service.err().find("the run did not start"), std::string::npos) << service.err();
}

// What is left after the first stop signal is cut by a second signal, or
// once the 30 seconds of grace are over.
TEST(Shutdown, SecondSignalOrTheEndOfTheGraceCutsWhatIsLeftAndExitsOne) {
  struct Case {
    const char* name;
    bool second_signal;
    int exit_within;  // seconds
  };
  for (const Case& c : {Case{"a second signal", true, 10}, Case{"the end of the grace", false, 45}}) {
    SCOPED_TRACE(c.name);
    // The docker CLI outlasts the grace.
    Service service{{{"FAKE_DOCKER_SLEEP", "60"}}};
    ASSERT_EQ(service.start(), "");
    test_support::RawClient slow(Service::port);
    slow.send("GET /service HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(test_support::wait_until("the docker CLI's run", [&] { return !children_of(service.pid()).empty(); }))
        << "the docker CLI never ran";
    const auto tools = children_of(service.pid());

    ::kill(service.pid(), SIGTERM);
    EXPECT_TRUE(test_support::wait_until("the listener to close", refused)) << "still accepting";
    if (c.second_signal) {
      ::kill(service.pid(), SIGTERM);
    } else {
      EXPECT_EQ(service.wait_exit(5), -1) << "the request in progress was not let run";
    }
    EXPECT_EQ(service.wait_exit(c.exit_within), 1);
    EXPECT_NE(service.err().find("shutdown: cut 1 request in progress\n"), std::string::npos) << service.err();
    EXPECT_EQ(slow.read_all(), "") << "a cut request got an answer";

    // A cut leaves the docker CLI to finish by itself; the test ends it, and what
    // it started, so that nothing of the test outlives it.
    for (const auto& [tool, state] : tools) {
      for (const auto& [started, its_state] : children_of(tool)) ::kill(started, SIGKILL);
      ::kill(tool, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace e2e
