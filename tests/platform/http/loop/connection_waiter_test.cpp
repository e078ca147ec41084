// A request queued for a tool slot on a real loop, as its client leaves or
// stays: the loop tells the waiting fiber of the socket's end of stream, and
// a client that ended its stream right behind the request gets no slot and
// no byte; one that sent more behind it, or reads what was sent after its
// end, keeps its place.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/locals/fiber_locals.hpp"
#include "platform/fiber/ready_wait.hpp"
#include "platform/http/server.hpp"
#include "platform/process/run_slots.hpp"
#include "support/raw_client.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using platform::RunSlots;
using test_support::RawClient;

// Holds as many slots as the test lets go: a request for /hold takes a slot
// and keeps it until the test writes a byte for it.
class Holders {
 public:
  Holders() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Holders() {
    ::close(read_);
    ::close(write_);
  }
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;

  // On a handler's fiber, holding a slot: waits for its byte.
  void hold() {
    ++holding_;
    char byte = 0;
    while (::read(read_, &byte, 1) != 1) {
      pollfd p{read_, POLLIN, 0};
      platform::wait_ready({&p, 1});
    }
    --holding_;
  }
  // Lets one holder go.
  void let_one_go() const { [[maybe_unused]] ssize_t n = ::write(write_, "x", 1); }
  int holding() const { return holding_.load(); }

 private:
  int read_ = -1;
  int write_ = -1;
  std::atomic<int> holding_{0};
};

// How each queued request's wait ended, in the order the waits ended.
class Turns {
 public:
  void add(RunSlots::Turn turn) {
    std::lock_guard<std::mutex> hold(lock_);
    turns_.push_back(turn);
    changed_.notify_all();
  }
  // The first n turns, once there are that many; fewer when 20 s pass first.
  std::vector<RunSlots::Turn> first(std::size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, 20s, [&] { return turns_.size() >= n; });
    return turns_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<RunSlots::Turn> turns_;
};

// A server with one loop whose requests take slots of their own: /hold
// keeps its slot until let go, /queued gives it back at once and answers
// "ran", or "left" when its client went (which must never be seen).
class SlotServer {
 public:
  SlotServer() : server_([this](platform::ResponseWriter& w, platform::Request& r) { serve(w, r); }, 1) {
    if (!server_.listen(0).empty()) throw std::runtime_error("cannot listen");
    serving_ = std::thread([this] { server_.serve(); });
  }
  ~SlotServer() {
    // A test that failed part way leaves none holding, so that the stop
    // does not wait for them.
    for (int i = 0; i < 8; ++i) holders.let_one_go();
    server_.stop();
    serving_.join();
  }
  std::uint16_t port() const { return server_.port(); }

  RunSlots slots{1};
  Holders holders;
  Turns turns;

  // Wait until n requests wait for the slot, or n hold it.
  ::testing::AssertionResult waiting(std::size_t n) {
    return test_support::wait_until("the requests waiting for the slot", [&] { return slots.waiting() == n; });
  }
  ::testing::AssertionResult holding(int n) {
    return test_support::wait_until("the requests holding the slot", [&] { return holders.holding() == n; });
  }

 private:
  void serve(platform::ResponseWriter& w, platform::Request& r) {
    const RunSlots::Turn turn = slots.acquire(platform::fiber_local<platform::ClientSocket>().fd);
    if (r.path == "/hold") {
      holders.hold();
      slots.release();
      w.write("held");
      return;
    }
    turns.add(turn);
    if (turn == RunSlots::Turn::granted) slots.release();
    w.write(turn == RunSlots::Turn::granted ? "ran" : "left");
  }

  platform::http::HttpServer server_;
  std::thread serving_;
};

const std::string queued = "GET /queued HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string hold = "GET /hold HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

// The bodies of the complete answers in bytes, each in a response of its
// own with a length.
std::vector<std::string> bodies(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t length = bytes.find("Content-Length: ", at);
    const std::size_t end = bytes.find("\r\n\r\n", at);
    if (length == std::string::npos || end == std::string::npos) return out;
    const std::size_t size = std::stoul(bytes.substr(length + 16));
    if (bytes.size() < end + 4 + size) return out;
    out.push_back(bytes.substr(end + 4, size));
    at = end + 4 + size;
  }
}

TEST(ConnectionWaiter, AClientsEndOfStreamRightBehindItsRequestEndsTheWaitUnlessMoreFollows) {
  struct Case {
    const char* what;
    std::string sent;
    void (*leave)(RawClient& c);
    std::vector<RunSlots::Turn> turns;
    std::vector<std::string> answers;  // read to the close; none read when it closed itself
  };
  using T = RunSlots::Turn;
  const Case cases[] = {
      {"it closes", queued, [](RawClient& c) { c.close(); }, {T::gone}, {}},
      {"it half-closes and reads: nothing is sent, the connection closes",
       queued,
       [](RawClient& c) { c.shutdown_write(); },
       {T::gone},
       {}},
      {"it resets", queued, [](RawClient& c) { c.abort(); }, {T::gone}, {}},
      {"it half-closes behind a second request: both are answered",
       queued + queued,
       [](RawClient& c) { c.shutdown_write(); },
       {T::granted, T::granted},
       {"ran", "ran"}},
      {"it half-closes behind part of a request: the first is answered",
       queued + "GET /queued HTTP/1.1\r\n",
       [](RawClient& c) { c.shutdown_write(); },
       {T::granted},
       {"ran"}},
      {"it stays",
       "GET /queued HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       [](RawClient&) {},
       {T::granted},
       {"ran"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SlotServer server;
    RawClient holder(server.port());
    ASSERT_TRUE(holder.send(hold));
    ASSERT_TRUE(server.holding(1));
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.sent));
    ASSERT_TRUE(server.waiting(1));
    c.leave(client);
    if (c.turns.front() == T::gone) {
      // The wait ends on the socket's event, while the slot is still held.
      EXPECT_EQ(server.turns.first(1), c.turns);
      EXPECT_TRUE(server.waiting(0));
      EXPECT_EQ(server.holders.holding(), 1);
    }
    server.holders.let_one_go();
    ASSERT_TRUE(holder.read_to_close());
    EXPECT_EQ(bodies(holder.received()), std::vector<std::string>{"held"});
    EXPECT_EQ(server.turns.first(c.turns.size()), c.turns);
    if (client.connected()) {
      ASSERT_TRUE(client.read_to_close());
      EXPECT_EQ(bodies(client.received()), c.answers);
      if (c.answers.empty()) {
        EXPECT_EQ(client.received(), "") << "bytes reached a client that left";
      }
    }
  }
}

TEST(ConnectionWaiter, AHalfClosedClientThatTookAnAnswerKeepsItsNextQueuedRequest) {
  SlotServer server;
  RawClient first_holder(server.port());
  ASSERT_TRUE(first_holder.send(hold));
  ASSERT_TRUE(server.holding(1));
  // Two requests and the end of the stream: the first waits with the second
  // behind it.
  RawClient client(server.port());
  ASSERT_TRUE(client.send(queued + queued));
  client.shutdown_write();
  ASSERT_TRUE(server.waiting(1));
  // A holder queued behind it takes the slot after the first is answered,
  // so that the second waits with nothing behind it.
  RawClient second_holder(server.port());
  ASSERT_TRUE(second_holder.send(hold));
  ASSERT_TRUE(server.waiting(2));
  server.holders.let_one_go();
  ASSERT_TRUE(client.read_until([](const std::string& bytes) { return bodies(bytes).size() == 1; }));
  ASSERT_TRUE(server.holding(1));
  ASSERT_TRUE(server.waiting(1)) << "the second request did not wait";
  // The client read an answer sent after its end and did not reset: it
  // still reads, and its second request keeps its place.
  server.holders.let_one_go();
  ASSERT_TRUE(client.read_to_close());
  EXPECT_EQ(bodies(client.received()), (std::vector<std::string>{"ran", "ran"}));
  EXPECT_EQ(server.turns.first(2), (std::vector<RunSlots::Turn>{RunSlots::Turn::granted, RunSlots::Turn::granted}));
  ASSERT_TRUE(first_holder.read_to_close());
  ASSERT_TRUE(second_holder.read_to_close());
}

}  // namespace
