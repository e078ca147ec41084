/*
 * Checks that a throw fills the record of the innermost open scope on the throwing thread and
 * leaves other records alone. The tests throw through throw_and_catch() with scopes open or
 * closed, then read the record's frames directly or as text from render_trace().
 */
#include "middleware/throw_trace.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace middleware {
namespace {

// Kept out of line so that the throw has a frame of its own, whose name the first test looks for
// in the trace.
[[gnu::noinline]] void trace_test_throw_here() { throw std::runtime_error("traced"); }

// Throws and catches once, as code that uses exceptions internally would.
void throw_and_catch() {
  try {
    trace_test_throw_here();
  } catch (const std::runtime_error&) {
  }
}

std::string first_line(const ThrowRecord& record) {
  // The largest possible limit keeps the text uncut; if it has no newline, find() gives npos and
  // substr() returns all of it.
  const std::string text = render_trace(record.frames, std::numeric_limits<std::size_t>::max());
  return text.substr(0, text.find('\n'));
}

TEST(ThrowTrace, RecordsTheThrowPointOnlyWhileAScopeWatches) {
  ThrowRecord record;
  throw_and_catch();
  EXPECT_TRUE(record.frames.empty());
  {
    ThrowTraceScope watch(record);
    throw_and_catch();
  }
  ASSERT_FALSE(record.frames.empty());
  EXPECT_NE(first_line(record).find("trace_test_throw_here"), std::string::npos) << render_trace(record.frames, 4096);

  // Once the scope has closed, later throws leave the record alone.
  const auto kept = record.frames;
  throw_and_catch();
  EXPECT_EQ(record.frames, kept);
}

TEST(ThrowTrace, InnermostScopeOfTheThrowingThreadReceivesTheTrace) {
  ThrowRecord outer;
  ThrowRecord inner;
  ThrowTraceScope watch_outer(outer);
  {
    ThrowTraceScope watch_inner(inner);
    // A throw on another thread is not this thread's failure.
    std::thread([] { throw_and_catch(); }).join();
    EXPECT_TRUE(inner.frames.empty());
    throw_and_catch();
  }
  EXPECT_FALSE(inner.frames.empty());
  EXPECT_TRUE(outer.frames.empty());
  // With the inner scope closed, the outer one is innermost again and receives this throw.
  throw_and_catch();
  EXPECT_FALSE(outer.frames.empty());
}

TEST(ThrowTrace, CutsTheTextAtTheLimit) {
  ThrowRecord record;
  {
    ThrowTraceScope watch(record);
    throw_and_catch();
  }
  const std::string whole = render_trace(record.frames, std::numeric_limits<std::size_t>::max());
  // A text of 10 bytes or fewer would make the cut below prove nothing.
  ASSERT_GT(whole.size(), 10u);
  EXPECT_EQ(render_trace(record.frames, 10), whole.substr(0, 10));
  EXPECT_EQ(render_trace(record.frames, whole.size()), whole);
}

}  // namespace
}  // namespace middleware
