#pragma once

#include <cstddef>
#include <string>

#include <boost/stacktrace.hpp>

namespace middleware {

// The call stack at the point where the last exception was thrown on this
// fiber while a ThrowTraceScope watched it. Empty until such a throw.
struct ThrowRecord {
  boost::stacktrace::stacktrace frames{0, 0};
};

// While alive, every exception thrown on this fiber (the request's
// own, not the OS thread that runs it) stores the call stack of
// its throw point in record, so that a handler can still report where a
// failure began after the stack has been unwound. Throws outside any scope
// take no trace. Scopes nest; the innermost one receives the trace.
class ThrowTraceScope {
 public:
  explicit ThrowTraceScope(ThrowRecord& record) noexcept;
  ~ThrowTraceScope();
  ThrowTraceScope(const ThrowTraceScope&) = delete;
  ThrowTraceScope& operator=(const ThrowTraceScope&) = delete;

 private:
  ThrowRecord* previous_;
};

// The text of a trace, one frame a line with its function and, where the
// debug information tells, its file and line; cut at limit bytes.
std::string render_trace(const boost::stacktrace::stacktrace& frames, std::size_t limit);

}  // namespace middleware
