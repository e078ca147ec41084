// The fibers of one event loop: a request that waits holds up only its
// own connection, and what belongs to a request (its throw-point trace) stays
// with it while other requests take turns on the same OS thread.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "middleware/chain.hpp"
#include "middleware/recovery_guard.hpp"
#include "platform/fiber/ready_wait.hpp"
#include "platform/http/loop/loop_choice.hpp"
#include "platform/http/server.hpp"
#include "support/test_support.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Request;
using platform::ResponseWriter;
using test_support::ParsedResponse;
using test_support::RawClient;

// A pipe whose read end a handler waits on until the test writes a byte.
class Gate {
 public:
  Gate() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Gate() {
    ::close(read_);
    ::close(write_);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // On the handler's fiber: announces that it waits, then waits.
  int pass() {
    waiting_.set_value();
    pollfd p{read_, POLLIN, 0};
    int ready = platform::wait_ready({&p, 1});
    char byte = 0;
    [[maybe_unused]] ssize_t n = ::read(read_, &byte, 1);
    return ready;
  }
  bool wait_until_waiting() { return waiting_future_.wait_for(20s) == std::future_status::ready; }
  void open() const { [[maybe_unused]] ssize_t n = ::write(write_, "x", 1); }

 private:
  int read_ = -1;
  int write_ = -1;
  std::promise<void> waiting_;
  std::future<void> waiting_future_ = waiting_.get_future();
};

// A server with a single event loop, so that every connection shares it.
class OneLoop {
 public:
  explicit OneLoop(platform::Handler handler) : server_(std::move(handler), 1) {
    if (!server_.listen(0).empty()) throw std::runtime_error("cannot listen");
    serving_ = std::thread([this] { server_.serve(); });
  }
  ~OneLoop() {
    server_.stop();
    serving_.join();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  platform::http::HttpServer server_;
  std::thread serving_;
};

// True when fd has bytes to read within the wait.
bool readable_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

std::string get(std::string_view path, bool close = false) {
  std::string r = "GET ";
  r.append(path).append(" HTTP/1.1\r\nHost: t\r\n");
  if (close) r.append("Connection: close\r\n");
  return r.append("\r\n");
}

TEST(HttpLoop, AWaitingRequestHoldsUpOnlyItsOwnConnection) {
  Gate gate;
  OneLoop loop([&](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") {
      int ready = gate.pass();
      w.write("waited " + std::to_string(ready));
    } else {
      w.write("quick");
    }
  });
  RawClient waiting(loop.port());
  waiting.send(get("/wait"));
  ASSERT_TRUE(gate.wait_until_waiting());

  // Others on the same loop are served, one request after another, while it
  // waits.
  for (int i = 0; i < 3; ++i) {
    RawClient other(loop.port());
    other.send(get("/quick", true));
    ASSERT_TRUE(readable_within(other.fd(), 20s)) << "the loop is held up by the waiting request";
    EXPECT_EQ(test_support::read_response(other.fd()).body, "quick");
  }
  EXPECT_FALSE(readable_within(waiting.fd(), 0ms));

  gate.open();
  ASSERT_TRUE(readable_within(waiting.fd(), 20s));
  EXPECT_EQ(test_support::read_response(waiting.fd()).body, "waited 1");
  // The connection goes on serving after its wait.
  waiting.send(get("/quick"));
  EXPECT_EQ(test_support::read_response(waiting.fd()).body, "quick");
}

// The time every thread of this process has run, from the scheduler's count
// per thread, in nanoseconds.
std::uint64_t process_cpu_ns() {
  std::uint64_t total = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream in(std::string("/proc/self/task/") + task->d_name + "/schedstat");
      std::uint64_t ran = 0;
      if (in >> ran) total += ran;
    }
    ::closedir(tasks);
  }
  return total;
}

// A loop that has just served keeps looking for more work for a moment; it
// must then sleep, with its connections open and idle, and not spin on.
TEST(HttpLoop, ALoopThatHasServedGoesBackToSleep) {
  OneLoop loop([](ResponseWriter& w, Request&) { w.write("served"); });
  RawClient idle(loop.port());
  for (int i = 0; i < 3; ++i) {
    idle.send(get("/"));
    EXPECT_EQ(test_support::read_response(idle.fd()).body, "served");
  }
  // Asleep, the process runs next to nothing in a window a hundred thousand
  // times as long as the look goes on; a spinning loop would run all of it.
  // A busy machine may delay the loop's last look, so windows are measured
  // until one is quiet. The window is a time that must pass: what is
  // measured is how little the process ran in it.
  EXPECT_TRUE(test_support::wait_until("a window in which the process hardly ran", [] {
    const std::uint64_t before = process_cpu_ns();
    std::this_thread::sleep_for(50ms);
    return process_cpu_ns() - before < 5'000'000;
  })) << "the loop kept running with nothing to do";
}

[[gnu::noinline]] void fiber_fails_first() { throw std::runtime_error("first failed"); }
[[gnu::noinline]] void fiber_fails_second() { throw std::runtime_error("second failed"); }

TEST(HttpLoop, ThrowTracesStayWithTheRequestThatThrew) {
  Gate first_gate;
  Gate second_gate;
  middleware::MiddlewareChain chain;
  chain.Use(std::make_unique<middleware::RecoveryGuard>());
  chain.AppendHandler([&](ResponseWriter&, Request& r) {
    if (r.path == "/first") {
      first_gate.pass();
      fiber_fails_first();
    } else {
      second_gate.pass();
      fiber_fails_second();
    }
  });
  test_support::CaptureFd out(STDOUT_FILENO);
  OneLoop loop([&](ResponseWriter& w, Request& r) { chain.Serve(w, r); });

  // Both requests are inside the guard at once; the second armed its scope
  // last, and the first throws while the second still waits.
  RawClient first(loop.port());
  first.send(get("/first"));
  ASSERT_TRUE(first_gate.wait_until_waiting());
  RawClient second(loop.port());
  second.send(get("/second"));
  ASSERT_TRUE(second_gate.wait_until_waiting());

  first_gate.open();
  ParsedResponse a = test_support::read_response(first.fd());
  second_gate.open();
  ParsedResponse b = test_support::read_response(second.fd());
  const std::string log = out.text();

  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body.rfind("PANIC: first failed\n", 0), 0u) << a.body;
  EXPECT_NE(a.body.find("fiber_fails_first"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("fiber_fails_second"), std::string::npos) << a.body;
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body.rfind("PANIC: second failed\n", 0), 0u) << b.body;
  EXPECT_NE(b.body.find("fiber_fails_second"), std::string::npos) << b.body;
  EXPECT_EQ(b.body.find("fiber_fails_first"), std::string::npos) << b.body;
  EXPECT_NE(log.find("fiber_fails_first"), std::string::npos);
}

// The threads of this process, as the kernel counts them.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(HttpLoop, IdleAndHalfReceivedConnectionsCostNoThread) {
  OneLoop loop([](ResponseWriter& w, Request&) { w.write("ok"); });
  RawClient warm(loop.port());
  warm.send(get("/"));
  ASSERT_EQ(test_support::read_response(warm.fd()).body, "ok");
  const int before = thread_count();

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<RawClient>(loop.port());
    c->send(get("/"));
    ASSERT_EQ(test_support::read_response(c->fd()).body, "ok");
    idle.push_back(std::move(c));
    auto half = std::make_unique<RawClient>(loop.port());
    half->send("GET / HTTP/1.1\r\nHo");
    idle.push_back(std::move(half));
  }
  EXPECT_EQ(thread_count(), before);
  // Every one of them is still served when it goes on.
  for (std::size_t i = 0; i < idle.size(); i += 2) {
    idle[i]->send(get("/"));
    idle[i + 1]->send("st: t\r\n\r\n");
  }
  for (const auto& c : idle) EXPECT_EQ(test_support::read_response(c->fd()).body, "ok");
}

// The port of the local end of a connected socket.
std::uint16_t local_port(int fd) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  return ntohs(at.sin_port);
}

// True while a descriptor of this process is a socket whose peer is the
// client's end at client_port: the server's end of that connection.
bool holds_connection_from(std::uint16_t client_port) {
  bool found = false;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      // The server's socket may be of either family: a client of 127.0.0.1
      // shows as ::ffff:127.0.0.1 on a listener of both.
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      const int fd = std::atoi(entry->d_name);
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
      if (peer.ss_family == AF_INET) {
        found = found || ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) == client_port;
      } else if (peer.ss_family == AF_INET6) {
        found = found || ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port) == client_port;
      }
    }
    ::closedir(fds);
  }
  return found;
}

TEST(HttpLoop, AClosedConnectionGetsNoEventsWhileAChildHoldsItsSocket) {
  OneLoop loop([](ResponseWriter& w, Request&) { w.write("ok"); });
  RawClient refused(loop.port());
  refused.send("HELLO\r\n\r\n");
  ASSERT_TRUE(readable_within(refused.fd(), 20s));
  // A child forked now holds a copy of every descriptor, the server's side of
  // this connection among them, as a spawned tool does until it runs. It
  // holds them until the end of its pipe from the test, which comes at the
  // latest when the test process ends.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    char byte;
    [[maybe_unused]] ssize_t n = ::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  // The server closes the connection once it has lingered; bytes that come
  // afterwards must not reach what it has freed. The socket stays open in
  // the child, so the close shows only as the server's descriptor for it
  // going.
  const std::uint16_t client_port = local_port(refused.fd());
  ASSERT_TRUE(test_support::wait_until("the server to close its end of the connection",
                                       [&] { return !holds_connection_from(client_port); }));
  refused.send("more bytes after the close");
  refused.close();
  RawClient later(loop.port());
  later.send(get("/", true));
  ASSERT_TRUE(readable_within(later.fd(), 20s));
  EXPECT_EQ(test_support::read_response(later.fd()).body, "ok");
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
}

// However unevenly the kernel wakes the loops for new connections, no loop
// serves two more than another.
TEST(HttpLoop, NewConnectionsAreSpreadOverTheLoops) {
  constexpr unsigned loops = 4;
  constexpr std::size_t share = 4;
  platform::http::HttpServer server(
      [](ResponseWriter& w, Request&) {
        w.write(std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
      },
      loops);
  ASSERT_TRUE(server.listen(0).empty());
  std::thread serving([&] { server.serve(); });
  std::map<std::string, std::size_t> served_by;
  std::vector<std::unique_ptr<RawClient>> open;
  // One at a time, each answered before the next connects, so that every
  // choice sees the connections made before it.
  for (std::size_t i = 0; i < loops * share; ++i) {
    auto c = std::make_unique<RawClient>(server.port());
    c->send(get("/"));
    ParsedResponse r = test_support::read_response(c->fd());
    ASSERT_TRUE(r.complete);
    ++served_by[r.body];
    open.push_back(std::move(c));
  }
  // Each stays with its loop: a second request is served by the same one.
  for (std::size_t i = 0; i < open.size(); i += loops) {
    open[i]->send(get("/"));
    ParsedResponse again = test_support::read_response(open[i]->fd());
    EXPECT_EQ(served_by.count(again.body), 1u);
  }
  server.stop();
  serving.join();
  // No two loops differ by more than one, so each serves exactly its share.
  EXPECT_EQ(served_by.size(), loops);
  for (const auto& [thread, count] : served_by) EXPECT_EQ(count, share) << thread;
}

}  // namespace
