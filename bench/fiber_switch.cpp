// The cost of one fiber switch both ways (a resume and the suspend that
// comes back), for the loops' own Fiber, which is made on Boost.Context's
// fcontext functions, and for Boost.Context's public fiber type. Prints the
// best of several runs of each, in nanoseconds per round trip.
//
// From the checkout's root:
//   g++ -std=c++20 -O2 -Isrc -o fiber_switch bench/fiber_switch.cpp
//       src/platform/fiber/fiber.cpp src/platform/fiber/stack_pool.cpp -lboost_context
//   taskset -c 2 ./fiber_switch [ROUND_TRIPS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include <boost/context/fiber.hpp>
#include <boost/context/fixedsize_stack.hpp>

#include "platform/fiber/fiber.hpp"
#include "platform/fiber/stack_pool.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
namespace ctx = boost::context;

constexpr std::size_t stack_size = 64 * 1024;

struct Counted {
  platform::http::Fiber fiber;
  long left = 0;
};

// The loops' Fiber: a body that suspends until its count is spent.
double own_fiber(long trips) {
  platform::http::StackPool stacks(stack_size, 1);
  Counted c;
  c.left = trips;
  c.fiber.start(
      stacks.take(),
      [](void* argument) noexcept {
        auto* self = static_cast<Counted*>(argument);
        while (--self->left > 0) self->fiber.suspend();
      },
      &c);
  const auto begin = clock_type::now();
  while (!c.fiber.resume()) {
  }
  const std::chrono::duration<double, std::nano> took = clock_type::now() - begin;
  stacks.give(c.fiber.stack());
  return took.count() / static_cast<double>(trips);
}

// Boost.Context's fiber behind the same two calls as the loops' Fiber, each
// a function of its own as there, so that both pay the same calls around
// the switch: each resume gives back the fiber to go on with.
class PublicFiber {
 public:
  explicit PublicFiber(long trips) : left_(trips) {
    fiber_ = ctx::fiber(std::allocator_arg, ctx::fixedsize_stack(stack_size), [this](ctx::fiber&& caller) {
      caller_ = std::move(caller);
      while (--left_ > 0) suspend();
      return std::move(caller_);
    });
  }
  [[gnu::noinline]] bool resume() {
    fiber_ = std::move(fiber_).resume();
    return !fiber_;
  }
  [[gnu::noinline]] void suspend() { caller_ = std::move(caller_).resume(); }

 private:
  ctx::fiber fiber_;
  ctx::fiber caller_;
  long left_;
};

double public_fiber(long trips) {
  PublicFiber f(trips);
  const auto begin = clock_type::now();
  while (!f.resume()) {
  }
  const std::chrono::duration<double, std::nano> took = clock_type::now() - begin;
  return took.count() / static_cast<double>(trips);
}

double best_of(int runs, long trips, const std::function<double(long)>& measure) {
  double best = measure(trips / 10);  // warms the caches and the stack up
  best = measure(trips);
  for (int i = 1; i < runs; ++i) best = std::min(best, measure(trips));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const long trips = argc > 1 ? std::atol(argv[1]) : 10'000'000;
  constexpr int runs = 7;
  // Taken in turns, so that a change in the machine's load falls on both.
  double own = best_of(runs, trips, own_fiber);
  double pub = best_of(runs, trips, public_fiber);
  own = std::min(own, best_of(runs, trips, own_fiber));
  pub = std::min(pub, best_of(runs, trips, public_fiber));
  std::printf("round trips per run: %ld, best of %d runs\n", trips, 2 * runs);
  std::printf("Fiber (fcontext functions): %.2f ns per resume and suspend\n", own);
  std::printf("boost::context::fiber:      %.2f ns per resume and suspend\n", pub);
  return 0;
}
