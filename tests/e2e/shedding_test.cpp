// The real binary at a small descriptor limit under three floods: idle
// connections up to near the limit, downloads nobody reads, and requests
// queued behind a slow docker CLI. In each the service keeps what it can, closes
// what it must in its order, and serves fresh clients, files and tool runs
// throughout; a tool run that has started is never cut.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/checks.hpp"
#include "e2e/private_network.hpp"
#include "e2e/service.hpp"
#include "fuzz/wire_check.hpp"
#include "support/raw_client.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The loops and tool runs the service sizes by its CPUs are the same on any
// machine with this many.
constexpr int service_cpus = 4;

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// Raises this process's own descriptor limit for its many clients, and
// puts it back at the end.
class OwnLimit {
 public:
  explicit OwnLimit(rlim_t needed) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = saved_.rlim_max;
    enough_ = saved_.rlim_max >= needed && ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~OwnLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool enough() const { return enough_; }

 private:
  rlimit saved_{};
  bool enough_ = false;
};

// One request with "Connection: close" on a fresh connection, read to the end.
wire::Reading exchange(const std::string& target) {
  test_support::RawClient c(Service::port);
  c.send_while_reading("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  c.read_to_close(20s);
  return wire::read_responses(c.received());
}

// A fresh client gets a file, a tool run's list and a route's 404.
void expect_fresh_clients_served() {
  wire::Reading r = exchange("/probe.txt");
  ASSERT_EQ(r.complete_count(), 1u) << r.error << "; " << r.responses.size() << " answers";
  EXPECT_EQ(r.responses[0].status, 200);
  EXPECT_EQ(r.responses[0].body, "probe");
  r = exchange("/service");
  ASSERT_EQ(r.complete_count(), 1u) << r.error;
  EXPECT_EQ(r.responses[0].status, 200) << r.responses[0].body;
  r = exchange("/nowhere");
  ASSERT_EQ(r.complete_count(), 1u) << r.error;
  EXPECT_EQ(r.responses[0].status, 404);
}

// The connections waiting in the listening socket's backlog for the service
// to take them: the receive queue of the socket listening on the port.
std::size_t backlog() {
  std::size_t waiting = 0;
  for (const auto& socket : tcp_sockets()) {
    if (socket.listening && socket.local_port == Service::port) waiting += socket.receive_queue;
  }
  return waiting;
}

// True when the service has closed a connection it was sent nothing on.
bool closed_by_service(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0;
}

TEST(DescriptorShedding, IdleConnectionsUpToNearTheLimitAreAllHeldWhileFreshClientsAreServed) {
  constexpr rlim_t limit = 2048;
  constexpr std::size_t idle = limit - 200;
  OwnLimit own(idle + 200);
  if (!own.enough()) GTEST_SKIP() << "the hard limit is too low for the clients";
  Service service;
  service.limit_cpus(service_cpus);
  service.limit_descriptors(limit);
  ASSERT_EQ(service.start(), "");
  service.dir().write("public/probe.txt", "probe");

  std::vector<std::unique_ptr<test_support::RawClient>> held;
  for (std::size_t i = 0; i < idle; ++i) {
    held.push_back(std::make_unique<test_support::RawClient>(Service::port));
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  ASSERT_TRUE(test_support::wait_until("the service to take the connections",
                                       [&] { return open_descriptors(service.pid()) >= idle; }))
      << "the service took only " << open_descriptors(service.pid());
  expect_fresh_clients_served();
  std::size_t closed = 0;
  for (auto& c : held) closed += closed_by_service(c->fd()) ? 1 : 0;
  EXPECT_EQ(closed, 0u) << "idle connections shed though the reserve had descriptors to spare";
  // Each of them is still served.
  for (std::size_t i : {std::size_t{0}, idle / 2, idle - 1}) {
    ASSERT_TRUE(held[i]->send_while_reading("GET /probe.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(held[i]->read_to_close(20s));
    wire::Reading r = wire::read_responses(held[i]->received());
    ASSERT_EQ(r.complete_count(), 1u) << i;
    EXPECT_EQ(r.responses[0].status, 200) << i;
  }
  EXPECT_EQ(service.err(), "");
}

// A connection that asks for a file and never reads: its receive buffer is
// small, so the answer stalls early.
class Unread {
 public:
  explicit Unread(const std::string& target)
      : client_(Service::port, 4096),
        sent_(client_.connected() && client_.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) {}
  bool sent() const { return sent_; }

 private:
  test_support::RawClient client_;
  bool sent_ = false;
};

TEST(DescriptorShedding, DownloadsNobodyReadsGiveWayToFreshClients) {
  constexpr rlim_t limit = 256;
  constexpr std::size_t downloads = 400;
  OwnLimit own(downloads + 200);
  if (!own.enough()) GTEST_SKIP() << "the hard limit is too low for the clients";
  Service service{{{"FAKE_DOCKER_SLEEP", "2"}}};
  service.limit_cpus(service_cpus);
  service.limit_descriptors(limit);
  ASSERT_EQ(service.start(), "");
  service.dir().write("public/probe.txt", "probe");
  service.dir().write("public/big.bin", std::string(std::size_t{4} << 20, 'b'));

  // A tool run in progress throughout the flood.
  test_support::RawClient running(Service::port);
  ASSERT_TRUE(running.send_while_reading("GET /service HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(test_support::wait_until("the docker CLI's run", [&] { return !children_of(service.pid()).empty(); }));

  std::vector<std::unique_ptr<Unread>> flood;
  for (std::size_t i = 0; i < downloads; ++i) {
    flood.push_back(std::make_unique<Unread>("/big.bin"));
    ASSERT_TRUE(flood.back()->sent()) << i;
  }
  // The flood is in before the fresh clients come, so that their connections
  // are the newest: idle, a fresh one would be the first to give way.
  ASSERT_TRUE(test_support::wait_until("the backlog to empty", [] { return backlog() == 0; }));
  expect_fresh_clients_served();
  EXPECT_LT(open_descriptors(service.pid()), limit);

  ASSERT_TRUE(running.read_to_close(20s));
  wire::Reading r = wire::read_responses(running.received());
  ASSERT_EQ(r.complete_count(), 1u) << "the tool run in progress was cut";
  EXPECT_EQ(r.responses[0].status, 200);
}

TEST(DescriptorShedding, RequestsQueuedForAToolSlotGiveWayNewestFirstWithA503) {
  constexpr rlim_t limit = 256;
  constexpr std::size_t queued = 400;
  OwnLimit own(queued + 200);
  if (!own.enough()) GTEST_SKIP() << "the hard limit is too low for the clients";
  Service service{{{"FAKE_DOCKER_SLEEP", "3"}}};
  service.limit_cpus(service_cpus);
  service.limit_descriptors(limit);
  ASSERT_EQ(service.start(), "");
  service.dir().write("public/probe.txt", "probe");

  std::vector<std::unique_ptr<test_support::RawClient>> flood;
  for (std::size_t i = 0; i < queued; ++i) {
    flood.push_back(std::make_unique<test_support::RawClient>(Service::port));
    ASSERT_TRUE(flood.back()->send_while_reading("GET /service HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) << i;
  }
  // Fresh clients come once the flood is in: their connections are the
  // newest, and the waiters the first to give way.
  ASSERT_TRUE(test_support::wait_until("the backlog to empty", [] { return backlog() == 0; }));
  wire::Reading r = exchange("/probe.txt");
  ASSERT_EQ(r.complete_count(), 1u) << r.error;
  EXPECT_EQ(r.responses[0].status, 200);
  r = exchange("/nowhere");
  ASSERT_EQ(r.complete_count(), 1u) << r.error;
  EXPECT_EQ(r.responses[0].status, 404);
  EXPECT_LT(open_descriptors(service.pid()), limit);

  // The runs that started end in full; of the waiters the newest were
  // refused, each with a time to come back. Nothing else is answered.
  std::vector<int> status(queued, 0);
  auto count = [&](int wanted) { return static_cast<std::size_t>(std::count(status.begin(), status.end(), wanted)); };
  auto gather = [&] {
    for (std::size_t i = 0; i < queued; ++i) {
      if (status[i] != 0 || !flood[i]->read_to_close(3ms)) continue;
      const wire::Reading answer = wire::read_responses(flood[i]->received());
      status[i] = answer.complete_count() == 1 ? answer.responses[0].status : -1;
      if (status[i] != 503) continue;
      const std::string* retry = answer.responses[0].field("Retry-After");
      EXPECT_TRUE(retry != nullptr && *retry == "1") << i;
    }
  };
  ASSERT_TRUE(test_support::wait_until(
      "the answers of the runs that had started",
      [&] {
        gather();
        return count(200) >= 2 * service_cpus;
      },
      30s))
      << "the runs that had started were not all answered: " << count(200) << " answered, " << count(503)
      << " refused, " << count(-1) << " closed, " << count(0) << " waiting";
  EXPECT_GT(count(503), 0u) << "no waiter was refused";
  // The refusals of a burst are told in a few lines, not one each.
  std::size_t refusal_lines = 0;
  for (const std::string& text : stamped_texts(service.err())) {
    refusal_lines += text.find(": the server is short of descriptors; the run did not start") != std::string::npos;
  }
  EXPECT_GE(refusal_lines, 1u);
  EXPECT_LT(refusal_lines, count(503)) << service.err();
  EXPECT_EQ(count(200) + count(503) + count(0) + count(-1), queued) << "an answer other than 200 or 503";
  // The clients that wait still go with a reset, and the queue empties.
  for (auto& c : flood) {
    const linger reset{1, 0};
    ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  flood.clear();
  expect_fresh_clients_served();
  EXPECT_TRUE(test_support::wait_until(
      "every child reaped", [&] { return children_of(service.pid()).empty(); }, 30s));
}

// A download of a large file that its client reads all the while, a little
// at a time and never much later than the last time, as over a slow link.
class SteadyDownload {
 public:
  explicit SteadyDownload(const std::string& target) : client_(Service::port, 64 * 1024) {
    sent_ = client_.connected() && client_.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  bool sent() const { return sent_; }
  // Takes what the kernel holds for it now, up to a small step.
  void read_some() { step(64 * 1024); }
  // Reads the rest at full speed; true when the whole answer came and the
  // service then closed cleanly, neither cut short nor reset.
  bool read_whole() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{client_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) step(std::size_t{1} << 20);
    }
    return ended_ && !reset_ && length_ && received_ == head_.size() + *length_;
  }
  std::size_t received() const { return received_; }
  std::string said() const {
    return std::to_string(received_) + " bytes" + (reset_ ? ", reset" : "") + (ended_ ? ", closed" : "");
  }

 private:
  void step(std::size_t most) {
    char buf[64 * 1024];
    while (most > 0 && !ended_) {
      const ssize_t n = ::recv(client_.fd(), buf, std::min(sizeof buf, most), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        ended_ = true;
        reset_ = n < 0;
        return;
      }
      const auto got = static_cast<std::size_t>(n);
      if (!length_) note_head(std::string_view(buf, got));
      received_ += got;
      most -= std::min(most, got);
    }
  }
  void note_head(std::string_view bytes) {
    head_.append(bytes);
    const std::size_t end = head_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    head_.resize(end + 4);
    const std::size_t field = head_.find("\r\nContent-Length: ");
    if (field != std::string::npos) length_ = std::stoull(head_.substr(field + 18));
  }

  test_support::RawClient client_;
  bool sent_ = false;
  std::string head_;
  std::optional<std::size_t> length_;
  std::size_t received_ = 0;
  bool ended_ = false;
  bool reset_ = false;
};

// A GET of target on a fresh connection, read to the end while download is
// read too; the answer's status, 0 for none.
int fresh_status_beside(SteadyDownload& download, const std::string& target) {
  test_support::RawClient c(Service::port);
  if (!c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!c.peer_closed() && !c.reset() && std::chrono::steady_clock::now() < deadline) {
    c.read_until([](const std::string&) { return false; }, 20ms);
    download.read_some();
  }
  const wire::Reading r = wire::read_responses(c.received());
  return r.complete_count() == 1 ? r.responses[0].status : 0;
}

struct StalledFlood {
  const char* what;
  std::vector<std::string> requests;  // sent in turn, one to each connection
  const char* tool_sleep;             // seconds the fake docker CLI takes
};

TEST(DescriptorShedding, StalledPeersAndWaitersGiveWayBeforeADownloadItsClientReads) {
  constexpr rlim_t limit = 256;
  // Far past the connections the limit lets the service keep.
  constexpr std::size_t flood_size = limit + 64;
  OwnLimit own(flood_size + 200);
  if (!own.enough()) GTEST_SKIP() << "the hard limit is too low for the clients";
  const std::string chunked = " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n";
  const std::vector<StalledFlood> cases = {
      {"bodies that stop after their first byte", {"POST /extension" + chunked, "GET /probe.txt" + chunked}, "0"},
      {"requests queued for a tool slot", {"GET /service HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, "8"},
  };
  for (const StalledFlood& fc : cases) {
    SCOPED_TRACE(fc.what);
    Service service{{{"FAKE_DOCKER_SLEEP", fc.tool_sleep}}};
    service.limit_cpus(service_cpus);
    service.limit_descriptors(limit);
    ASSERT_EQ(service.start(), "");
    service.dir().write("public/probe.txt", "probe");
    service.dir().write("public/big.bin", std::string(std::size_t{64} << 20, 'b'));

    SteadyDownload download("/big.bin");
    ASSERT_TRUE(download.sent());
    // Its client has taken bytes of it (more than the kernel's buffers
    // hold) before the flood comes.
    ASSERT_TRUE(test_support::wait_until("the first mebibyte of the download", [&] {
      download.read_some();
      return download.received() > (std::size_t{1} << 20);
    }));
    std::vector<std::unique_ptr<test_support::RawClient>> flood;
    for (std::size_t i = 0; i < flood_size; ++i) {
      flood.push_back(std::make_unique<test_support::RawClient>(Service::port));
      ASSERT_TRUE(flood.back()->send(fc.requests[i % fc.requests.size()])) << i;
      download.read_some();
    }
    // The flood is in before the fresh clients come, so that their
    // connections are the newest; it gives way to them.
    ASSERT_TRUE(test_support::wait_until("the backlog to empty", [&] {
      download.read_some();
      return backlog() == 0;
    }));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(fresh_status_beside(download, "/probe.txt"), 200) << i;
    EXPECT_LT(open_descriptors(service.pid()), limit);
    std::size_t closed = 0;
    for (auto& c : flood) closed += closed_by_service(c->fd()) ? 1 : 0;
    EXPECT_GT(closed, 0u) << "nothing of the flood gave way";
    // The download was never the one to give way.
    EXPECT_TRUE(download.read_whole()) << download.said();
  }
}

}  // namespace
}  // namespace e2e
