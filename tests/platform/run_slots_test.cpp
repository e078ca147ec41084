// The bound on tool runs at once: waiters get their slots in the order they
// came, and a waiter whose client goes gets none.
#include "platform/run_slots.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(holding.load(), 0) << "a waiter got past a full set of slots";
  for (int i = 0; i < 4; ++i) {
    slots.release();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (holding.load() < i + 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);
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
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.load(), -1) << "the waiter did not wait";
  ::close(pair[1]);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  ::close(pair[0]);
  // The slot freed now goes to no one gone: the next taker gets it at once.
  slots.release();
  EXPECT_EQ(slots.acquire(-1), RunSlots::Turn::granted);
}

}  // namespace
}  // namespace platform
