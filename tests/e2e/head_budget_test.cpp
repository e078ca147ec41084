// The real binary with a small budget for request heads: stalled heads
// passing it close the stalled connections holding the most, the others and
// new clients are still served, and the service says so once; complete heads
// are held within it while their requests wait, and those that do not fit
// are answered 503.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "e2e/checks.hpp"
#include "e2e/private_network.hpp"
#include "e2e/service.hpp"
#include "fuzz/wire_check.hpp"
#include "support/raw_client.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The first size bytes of a head that a long field makes large.
std::string partial_head(std::size_t size) {
  std::string head = "GET /nowhere HTTP/1.1\r\nHost: x\r\nX-Padding: ";
  head.append(size - head.size(), 'p');
  return head;
}

bool closed_by_service(test_support::RawClient& c) {
  c.read_until([](const std::string&) { return false; }, 10ms);
  return c.peer_closed() || c.reset();
}

TEST(HeadBudget, StalledHeadsPastTheBudgetCloseTheLargestAndTheRestAreStillServed) {
  Service service{{{"CONTAINER_API_TEST_HEAD_BUDGET", std::to_string(4 << 20)}}};
  ASSERT_EQ(service.start(), "");

  // Two small heads (input buffers of 32 KiB and 128 KiB), then four of
  // about 1 MB (1 MiB each): the fourth passes the 4 MiB, and closing the
  // largest others down to 3 MiB takes two of the large ones.
  const std::vector<std::size_t> sizes = {20'000, 100'000, 1'000'000, 1'000'000, 1'000'000, 1'000'000};
  std::vector<std::unique_ptr<test_support::RawClient>> clients;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    auto c = std::make_unique<test_support::RawClient>(Service::port);
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->send_while_reading(partial_head(size)));
    const std::uint16_t port = local_port(c->fd());
    // Each head is read in full before the next starts, so that the order
    // in which they pass the budget is the order here.
    ASSERT_TRUE(
        test_support::wait_until("the service to read the head so far", [&] { return service_has_read_all(port); }));
    clients.push_back(std::move(c));
  }

  const std::string said =
      "http: request heads hold 4.2 MiB, over the budget of 4.0 MiB; closing the 2 stalled connections "
      "holding the most (2.0 MiB)";
  ASSERT_TRUE(test_support::wait_until("a diagnostic line", [&] { return !stamped_texts(service.err()).empty(); }))
      << "no diagnostic line";
  std::size_t closed = 0;
  ASSERT_TRUE(test_support::wait_until("the service to close the largest heads",
                                       [&] {
                                         closed = 0;
                                         for (std::size_t i = 2; i < clients.size(); ++i)
                                           closed += closed_by_service(*clients[i]) ? 1 : 0;
                                         return closed >= 2;
                                       }))
      << closed << " large heads closed";
  EXPECT_EQ(closed, 2u);
  EXPECT_FALSE(closed_by_service(*clients[0]));
  EXPECT_FALSE(closed_by_service(*clients[1]));

  // The heads that stayed can still end and get their answer.
  std::size_t answered = 0;
  for (auto& c : clients) {
    if (c->peer_closed() || c->reset()) continue;
    ASSERT_TRUE(c->send_while_reading("\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(c->read_to_close());
    wire::Reading r = wire::read_responses(c->received());
    ASSERT_EQ(r.complete_count(), 1u) << r.error;
    EXPECT_EQ(r.responses[0].status, 404);
    ++answered;
  }
  EXPECT_EQ(answered, 4u);

  // A new client is served as ever, and the run of closes was one line.
  test_support::ParsedResponse fresh = get("/nowhere");
  EXPECT_EQ(fresh.status, 404);
  EXPECT_EQ(stamped_texts(service.err()), std::vector<std::string>{said});
}

TEST(HeadBudget, AStalledHeadClosedForMemoryIsToldWhyAndReadsItWhileItStillSends) {
  Service service{{{"CONTAINER_API_TEST_HEAD_BUDGET", std::to_string(4 << 20)}}};
  ASSERT_EQ(service.start(), "");
  // Heads of about 600 KB, each in a buffer of 1 MiB: the fifth passes the
  // budget, and the largest others close.
  constexpr std::size_t count = 8;
  std::vector<std::unique_ptr<test_support::RawClient>> clients;
  for (std::size_t i = 0; i < count; ++i) {
    auto c = std::make_unique<test_support::RawClient>(Service::port);
    ASSERT_TRUE(c->send_while_reading(partial_head(600'000))) << i;
    const std::uint16_t port = local_port(c->fd());
    ASSERT_TRUE(test_support::wait_until("the service to read the head so far, or its close", [&] {
      return service_has_read_all(port) || closed_by_service(*c);
    })) << i;
    clients.push_back(std::move(c));
  }
  ASSERT_TRUE(test_support::wait_until("a diagnostic line", [&] { return !stamped_texts(service.err()).empty(); }))
      << "no diagnostic line";
  // The heads go on arriving: each client sends more of its long field, as
  // a slow client would, and then reads what it is sent until the close.
  const std::string more(64 * 1024, 'p');
  std::size_t told = 0;
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    test_support::RawClient& c = *clients[i];
    c.send(more);
    if (!closed_by_service(c)) continue;
    c.read_to_close(20s);
    const wire::Reading r = wire::read_responses(c.received());
    ASSERT_EQ(r.complete_count(), 1u) << (c.reset() ? "reset: " : "closed: ") << c.received();
    EXPECT_EQ(r.responses[0].status, 503);
    const std::string* retry = r.responses[0].field("Retry-After");
    EXPECT_TRUE(retry != nullptr && *retry == "1");
    ++told;
  }
  EXPECT_GE(told, 1u);
  EXPECT_EQ(get("/nowhere").status, 404);
}

// Whether this build, and so the service's, runs under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitizer = true;
#else
constexpr bool thread_sanitizer = false;
#endif

// The resident memory of a process in KiB, as /proc says.
std::size_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// A complete GET of target whose head is about size bytes, most of them one
// long field.
std::string large_head(const std::string& target, std::size_t size) {
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-Padding: ";
  head.append(size - head.size() - 4, 'p');
  return head + "\r\n\r\n";
}

// Whether c has received a whole response head, reading for a moment.
bool has_response_head(test_support::RawClient& c) {
  return c.read_until([](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; }, 10ms);
}

// The calls of the fake docker CLI that have begun, as its log file lists them.
std::size_t tool_calls(const std::string& log) {
  std::ifstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line == "--" ? 1 : 0;
  return n;
}

// Sends count large heads for target, each on a connection of its own, and
// each only once the service has decided on the one before: answered it (a
// refusal, or the start of a download) or begun its tool run. So each is
// held or refused at once, and none is a stalled head when another is
// decided on. Returns the connections, which read nothing but what the
// kernel takes in for them.
std::vector<std::unique_ptr<test_support::RawClient>> flood(const std::string& target, std::size_t count,
                                                            const std::string& tool_log) {
  const std::string head = large_head(target, 1'000'000);
  std::vector<std::unique_ptr<test_support::RawClient>> clients;
  std::size_t answered = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto c = std::make_unique<test_support::RawClient>(Service::port);
    // A small window keeps a download from filling the client's memory.
    int window = 4096;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    EXPECT_TRUE(c->send_while_reading(head)) << i;
    EXPECT_TRUE(test_support::wait_until("the answer or the docker CLI's call", [&] {
      if (has_response_head(*c)) {
        ++answered;
        return true;
      }
      return tool_calls(tool_log) + answered == i + 1;
    })) << i;
    clients.push_back(std::move(c));
  }
  return clients;
}

// The status of the first response head that c receives within limit, 0 for
// none.
int first_status(test_support::RawClient& c, std::chrono::milliseconds limit, std::string* head = nullptr) {
  c.read_until([](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; }, limit);
  const std::string& got = c.received();
  const std::size_t end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return 0;
  if (head != nullptr) *head = got.substr(0, end + 2);
  return std::stoi(got.substr(9, 3));
}

struct FloodCase {
  const char* what;
  std::string target;
};

TEST(HeadBudget, CompleteHeadsWaitingForTheirAnswerStayWithinTheBudgetAndThoseThatDoNotFitGet503) {
  // Each head of about 1 MB takes about 3 MiB to admit (its buffer and the
  // most its parsed fields can take) and keeps about 1 MiB once parsed, so
  // a few fit in 8 MiB at a time; their requests wait for a slow docker CLI, or
  // for a client that reads nothing of a 64 MiB download. No more may fit
  // than the service runs tools at once: a request past its tool slots would
  // wait for a slot, which the flood cannot tell from a head not decided on
  // yet, so the budget shrinks to a MiB more than the slots.
  const std::size_t budget = std::min<std::size_t>(8, service_tool_slots() + 1) << 20;
  constexpr std::size_t count = 48;
  const std::vector<FloodCase> cases = {{"GET /service behind a slow docker CLI", "/service"},
                                        {"downloads nobody reads", "/big.bin"}};
  for (const FloodCase& fc : cases) {
    SCOPED_TRACE(fc.what);
    test_support::TempDir logs;
    const std::string tool_log = logs.path() + "/calls";
    Service service{{{"CONTAINER_API_TEST_HEAD_BUDGET", std::to_string(budget)},
                     {"FAKE_DOCKER_SLEEP", "4"},
                     {"FAKE_DOCKER_LOG", tool_log}}};
    service.dir().write("public/big.bin", std::string(64 << 20, 'b'));
    ASSERT_EQ(service.start(), "");
    const std::size_t before = resident_kib(service.pid());

    std::vector<std::unique_ptr<test_support::RawClient>> clients = flood(fc.target, count, tool_log);
    // Every head is in, and each either waits with its request or has been
    // refused: what they hold stays near the budget, where 48 requests that
    // kept their whole heads would hold about 96 MiB.
    const std::size_t grown = resident_kib(service.pid()) - before;
    // ThreadSanitizer keeps shadow memory for every byte the service has
    // touched, freed or not, so there the figure is not the service's own.
    if (!thread_sanitizer) {
      EXPECT_LT(grown, budget / 1024 + 24 * 1024) << "KiB more than before the flood";
    }
    // A small request still fits beside them.
    EXPECT_EQ(get("/nowhere").status, 404);

    std::map<int, std::size_t> statuses;
    for (auto& c : clients) {
      std::string head;
      const int status = first_status(*c, 20s, &head);
      ++statuses[status];
      if (status == 503) {
        EXPECT_NE(head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
      }
    }
    EXPECT_GE(statuses[200], 1u);
    EXPECT_GE(statuses[503], count / 2);
    EXPECT_EQ(statuses[200] + statuses[503], count) << "answers of other statuses, or none";

    // Each refusal is logged as a request of its own.
    auto logged = [&](const std::string& status) {
      const std::string out = service.out();
      const std::string mark = "| " + status + " | \t";
      std::size_t n = 0;
      for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(logged("503"), statuses[503]);
    EXPECT_NE(service.out().find(" | x | GET " + fc.target + "\n"), std::string::npos);

    // Once the flood has gone and its requests have ended (their lines are
    // written then), a large head is served again.
    clients.clear();
    EXPECT_TRUE(test_support::wait_until("the log line of every 200", [&] { return logged("200") == statuses[200]; }))
        << logged("200");
    test_support::RawClient again(Service::port);
    ASSERT_TRUE(again.send_while_reading(large_head("/nowhere", 1'000'000)));
    EXPECT_EQ(first_status(again, 20s), 404);
    EXPECT_EQ(stamped_texts(service.err()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace e2e
