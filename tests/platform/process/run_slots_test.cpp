// The bound on tool runs at once: waiters get their slots in the order they
// came, a waiter whose client goes gets none, and past the bound on waiters
// a run is turned away at once.
#include "platform/process/run_slots.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wait_until.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(RunSlots, WaitersTakeTheFreedSlotsInTheirOrderOfArrival) {
  RunSlots slots(2);
  ASSERT_EQ(slots.acquire(-1), RunSlots::Turn::granted);
  ASSERT_EQ(slots.acquire(-1), RunSlots::Turn::granted);
  std::mutex lock;
  std::vector<int> order;
  std::atomic<int> holding{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_EQ(slots.acquire(-1), RunSlots::Turn::granted);
      ++holding;
      {
        std::lock_guard<std::mutex> hold(lock);
        order.push_back(i);
      }
    });
    // Each one queues before the next comes.
    EXPECT_TRUE(test_support::wait_until("the waiter in the queue",
                                         [&] { return slots.waiting() == static_cast<std::size_t>(i) + 1; }));
  }
  EXPECT_EQ(holding.load(), 0) << "a waiter got past a full set of slots";
  for (int i = 0; i < 4; ++i) {
    // A release takes the waiter it lets on out of the queue before it
    // returns, so what is left shows how many it let on.
    slots.release();
    EXPECT_EQ(slots.waiting(), static_cast<std::size_t>(3 - i)) << "one release lets exactly one waiter on";
    EXPECT_TRUE(
        test_support::wait_until("the waiter let on to hold its slot", [&] { return holding.load() >= i + 1; }));
    EXPECT_EQ(holding.load(), i + 1) << "one release lets exactly one waiter on";
  }
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  // Each release passed a slot on as it was: two are held, by the last two.
  slots.release();
  slots.release();
  // Every slot is back: two can be taken at once again.
  EXPECT_EQ(slots.acquire(-1), RunSlots::Turn::granted);
  EXPECT_EQ(slots.acquire(-1), RunSlots::Turn::granted);
}

TEST(RunSlots, AWaiterWhoseClientGoesGetsNoSlotAndLeavesTheQueue) {
  RunSlots slots(1);
  ASSERT_EQ(slots.acquire(-1), RunSlots::Turn::granted);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = slots.acquire(pair[0]) == RunSlots::Turn::granted ? 1 : 0; });
  EXPECT_TRUE(test_support::wait_until("the waiter in the queue", [&] { return slots.waiting() == 1; }));
  EXPECT_EQ(result.load(), -1) << "the waiter did not wait";
  ::close(pair[1]);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  ::close(pair[0]);
  // The slot freed now goes to no one gone: the next taker gets it at once.
  slots.release();
  EXPECT_EQ(slots.acquire(-1), RunSlots::Turn::granted);
}

// Waits until n requests wait for a slot.
void wait_until_waiting(RunSlots& slots, std::size_t n) {
  EXPECT_TRUE(test_support::wait_until("the waiters in the queue", [&] { return slots.waiting() == n; })) << n;
}

// One thread per turn, each queued behind the last before the next starts,
// so that they wait in that order; a waiter granted its slot gives it back.
std::vector<std::thread> queue_waiters(RunSlots& slots, std::vector<RunSlots::Turn>& turns) {
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    waiters.emplace_back([&slots, &turns, i] {
      turns[i] = slots.acquire(-1);
      if (turns[i] == RunSlots::Turn::granted) slots.release();
    });
    wait_until_waiting(slots, i + 1);
  }
  return waiters;
}

TEST(RunSlots, RefusalsTakeTheNewestWaiterSoTheOldestKeepTheirPlace) {
  RunSlots slots(1);
  ASSERT_EQ(slots.acquire(-1), RunSlots::Turn::granted);
  EXPECT_FALSE(slots.refuse_newest()) << "no one waits";
  std::vector<RunSlots::Turn> turns(4, RunSlots::Turn::gone);
  std::vector<std::thread> waiters = queue_waiters(slots, turns);
  ASSERT_TRUE(slots.refuse_newest());
  waiters[3].join();
  EXPECT_EQ(turns[3], RunSlots::Turn::refused);
  EXPECT_EQ(slots.waiting(), 3U);
  // A stopping server says so to the one it turns away.
  ASSERT_TRUE(slots.refuse_newest(RunSlots::Turn::stopping));
  waiters[2].join();
  EXPECT_EQ(turns[2], RunSlots::Turn::stopping);
  EXPECT_EQ(slots.waiting(), 2U);
  // The slot then passes to the first two in their order; each gives it on.
  slots.release();
  waiters[0].join();
  waiters[1].join();
  EXPECT_EQ(turns[0], RunSlots::Turn::granted);
  EXPECT_EQ(turns[1], RunSlots::Turn::granted);
  EXPECT_EQ(slots.waiting(), 0U);
  EXPECT_EQ(slots.acquire(-1), RunSlots::Turn::granted) << "the slot came back";
}

// A connected pair of TCP sockets on the loopback: the server's end first.
std::pair<int, int> tcp_pair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return {server, client};
}

// How often a thread of this process has gone to sleep so far (the
// kernel's count of its voluntary switches), and whether it sleeps now.
struct ThreadRest {
  long rests = -1;
  bool asleep = false;
};
ThreadRest rest_of(pid_t thread) {
  ThreadRest rest;
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0) rest.asleep = line.find("S (sleeping)") != std::string::npos;
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) rest.rests = std::stol(line.substr(24));
  }
  return rest;
}

TEST(RunSlots, AClientThatLeavesDropsItsWaiterOneThatSentMoreKeepsIt) {
  struct Case {
    const char* what;
    void (*leave)(int client);
    bool dropped;
  };
  const Case cases[] = {
      {"the client half-closes right behind its request", [](int client) { ::shutdown(client, SHUT_WR); }, true},
      {"the client closes", [](int client) { ::close(client); }, true},
      {"the client resets",
       [](int client) {
         const linger reset{1, 0};
         ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         ::close(client);
       },
       true},
      {"the client half-closes behind bytes not read yet: it still reads",
       [](int client) {
         ASSERT_EQ(::send(client, "GET", 3, MSG_NOSIGNAL), 3);
         ::shutdown(client, SHUT_WR);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunSlots slots(1);
    ASSERT_EQ(slots.acquire(-1), RunSlots::Turn::granted);
    auto [server, client] = tcp_pair();
    std::atomic<bool> done{false};
    std::atomic<pid_t> waiter_id{0};
    RunSlots::Turn turn = RunSlots::Turn::refused;
    std::thread waiter([&, fd = server] {
      waiter_id = ::gettid();
      turn = slots.acquire(fd);
      done = true;
    });
    wait_until_waiting(slots, 1);
    // The waiter has gone to sleep on the socket before the client leaves.
    EXPECT_TRUE(test_support::wait_until("the waiter asleep", [&] { return rest_of(waiter_id).asleep; }));
    const long rests = rest_of(waiter_id).rests;
    c.leave(client);
    if (c.dropped) {
      // The thread learns of it from the socket, while the slot is held.
      EXPECT_TRUE(test_support::wait_until("the waiter to leave", [&] { return done.load(); })) << "the waiter stayed";
      if (!done.load()) slots.release();
      waiter.join();
      EXPECT_EQ(turn, RunSlots::Turn::gone);
      EXPECT_EQ(slots.waiting(), 0U);
    } else {
      // The end of stream wakes the waiter, which looks and goes back to
      // sleep; it is still there when the slot is given back, and gets it.
      EXPECT_TRUE(test_support::wait_until("the waiter to look at the end of stream", [&] {
        const ThreadRest now = rest_of(waiter_id);
        return done.load() || (now.asleep && now.rests > rests);
      }));
      EXPECT_FALSE(done.load()) << "the end of the stream ended the wait";
      slots.release();
      waiter.join();
      EXPECT_EQ(turn, RunSlots::Turn::granted);
      ::close(client);
    }
    ::close(server);
  }
}

TEST(RunSlots, PastTheBoundOnWaitersARunIsTurnedAwayAtOnce) {
  RunSlots slots(1, 2);
  ASSERT_EQ(slots.acquire(-1), RunSlots::Turn::granted);
  std::vector<RunSlots::Turn> turns(2, RunSlots::Turn::gone);
  std::vector<std::thread> waiters = queue_waiters(slots, turns);
  // The queue is at its bound: the next is answered on its own thread,
  // with nobody's slot or place given up.
  EXPECT_EQ(slots.acquire(-1), RunSlots::Turn::full);
  EXPECT_EQ(slots.waiting(), 2U);
  // A refused waiter makes room for one more.
  ASSERT_TRUE(slots.refuse_newest());
  waiters[1].join();
  EXPECT_EQ(turns[1], RunSlots::Turn::refused);
  RunSlots::Turn later = RunSlots::Turn::gone;
  std::thread again([&] {
    later = slots.acquire(-1);
    if (later == RunSlots::Turn::granted) slots.release();
  });
  wait_until_waiting(slots, 2);
  EXPECT_EQ(slots.acquire(-1), RunSlots::Turn::full);
  slots.release();
  waiters[0].join();
  again.join();
  EXPECT_EQ(turns[0], RunSlots::Turn::granted);
  EXPECT_EQ(later, RunSlots::Turn::granted);
  EXPECT_EQ(slots.acquire(-1), RunSlots::Turn::granted) << "the slot came back";
}

}  // namespace
}  // namespace platform
