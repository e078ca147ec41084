// Values kept per fiber: each fiber sees its own value of each slot type,
// starting from the type's default, and a thread that runs no fiber sees
// its own.

#include "platform/locals/fiber_locals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/fiber/fiber.hpp"
#include "platform/fiber/stack_pool.hpp"

namespace {

struct Count {
  static constexpr std::size_t fiber_cell = 1;
  int n = -1;
};

struct Name {
  static constexpr std::size_t fiber_cell = 3;
  const char* text = "unnamed";
};

}  // namespace

template <>
const bool platform::FiberCellClaim<Count::fiber_cell>::taken = true;
template <>
const bool platform::FiberCellClaim<Name::fiber_cell>::taken = true;

namespace {

using platform::fiber_local;

// What one fiber saw of its slots: on its first turn before it wrote them,
// and on its second turn, after the other fiber and the thread wrote theirs.
struct Seen {
  const char* name;
  int count;
  std::vector<std::string> turns;
};

void note(Seen& seen) { seen.turns.push_back(std::to_string(fiber_local<Count>().n) + " " + fiber_local<Name>().text); }

// A fiber with its locals, switched to as an event loop does.
struct Runner {
  platform::http::Fiber fiber;
  platform::FiberLocals locals;
  Seen seen;

  bool resume() {
    platform::FiberLocals* outer = platform::swap_fiber_locals(&locals);
    const bool done = fiber.resume();
    platform::swap_fiber_locals(outer);
    return done;
  }
};

void two_turns(void* argument) noexcept {
  Runner& r = *static_cast<Runner*>(argument);
  note(r.seen);
  fiber_local<Count>().n = r.seen.count;
  fiber_local<Name>().text = r.seen.name;
  r.fiber.suspend();
  note(r.seen);
}

TEST(FiberLocals, EachFiberSeesItsOwnValueOfEachSlotAndTheThreadItsOwn) {
  platform::http::StackPool stacks(64 * 1024, 2);
  fiber_local<Count>().n = 7;
  fiber_local<Name>().text = "thread";

  Runner a;
  a.seen = {"a", 1, {}};
  Runner b;
  b.seen = {"b", 2, {}};
  a.fiber.start(stacks.take(), &two_turns, &a);
  b.fiber.start(stacks.take(), &two_turns, &b);

  std::vector<std::string> thread_between;
  ASSERT_FALSE(a.resume());
  thread_between.push_back(std::to_string(fiber_local<Count>().n) + " " + fiber_local<Name>().text);
  ASSERT_FALSE(b.resume());
  fiber_local<Count>().n = 8;
  ASSERT_TRUE(a.resume());
  ASSERT_TRUE(b.resume());
  thread_between.push_back(std::to_string(fiber_local<Count>().n) + " " + fiber_local<Name>().text);
  stacks.give(a.fiber.stack());
  stacks.give(b.fiber.stack());

  EXPECT_EQ(a.seen.turns, (std::vector<std::string>{"-1 unnamed", "1 a"}));
  EXPECT_EQ(b.seen.turns, (std::vector<std::string>{"-1 unnamed", "2 b"}));
  EXPECT_EQ(thread_between, (std::vector<std::string>{"7 thread", "8 thread"}));

  // Another thread, running no fiber, starts from the defaults.
  std::string other;
  std::thread([&other] { other = std::to_string(fiber_local<Count>().n) + " " + fiber_local<Name>().text; }).join();
  EXPECT_EQ(other, "-1 unnamed");
}

}  // namespace
