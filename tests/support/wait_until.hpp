#pragma once

// The one way the tests wait for something that happens in its own time: a
// child's exit, a line in a log, a socket's state, a count that a thread
// reaches. The wait asks the test's own question again and again until it
// holds; its limit only bounds a wait that went wrong.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

namespace test_support {

// Long enough that no wait that goes right on a loaded machine of two CPUs
// comes near it.
inline constexpr std::chrono::milliseconds wait_limit{std::chrono::seconds(30)};

// Asks done() until it holds or limit has passed. Between two asks the
// thread rests 1 ms, then twice as long each time up to 16 ms: a quick
// event is seen at once and a slow one costs little. The answer is true
// when done() held; otherwise its message names what (for the test's
// reader: "the docker CLI's run") and how long the wait went on.
template <typename Done>
::testing::AssertionResult wait_until(std::string_view what, Done&& done,
                                      std::chrono::milliseconds limit = wait_limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds rest{1};
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what << " in vain";
    }
    std::this_thread::sleep_for(rest);
    rest = std::min(2 * rest, std::chrono::milliseconds{16});
  }
  return ::testing::AssertionSuccess();
}

}  // namespace test_support
