// Which loop serves a connection just accepted.

#include "platform/http/loop/loop_choice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::http::choose_loop;

// Checks that a new connection leaves its accepting loop only for one at least two lighter: loads
// {7, 5, 6} with self 0 give loop 1, while {6, 5, 6} stay at 0. Among equals the first wins, so
// {9, 4, 2, 2, 7} give loop 2.
TEST(LoopChoice, AConnectionMovesOnlyToALoopWithTwoFewer) {
  struct Case {
    std::string what;
    std::vector<std::size_t> loads;
    std::size_t self;
    std::size_t chosen;
  };
  const std::vector<Case> cases = {
      {"one loop", {9}, 0, 0},
      {"all even", {6, 6, 6}, 1, 1},
      {"one fewer stays", {6, 5, 6}, 0, 0},
      {"two fewer moves", {7, 5, 6}, 0, 1},
      {"the fewest of several", {9, 4, 2, 2, 7}, 0, 2},
      {"the accepting loop is the fewest", {6, 1, 6}, 1, 1},
      {"an empty loop takes the second", {2, 0}, 0, 1},
      {"the first count counts the new one", {1, 0}, 0, 0},
      {"a self out of range stays", {4, 0}, 2, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(choose_loop(k.loads, k.self), k.chosen);
  }
}

}  // namespace
