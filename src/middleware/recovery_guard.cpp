#include "middleware/recovery_guard.hpp"

#include <cxxabi.h>

#include <exception>
#include <string>
#include <string_view>

#include <boost/core/demangle.hpp>

#include "middleware/log_tag.hpp"
#include "middleware/throw_trace.hpp"

namespace middleware {

namespace {

// Names a failure that is no std::exception by its type, where known.
std::string unknown_failure() {
  std::string text = "unknown failure";
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    text.append(" (").append(boost::core::demangle(type->name())).append(")");
  }
  return text;
}

}  // namespace

RecoveryGuard::RecoveryGuard() : log_(std::make_unique<platform::console::LineLogger>(log_tag)) {}

void RecoveryGuard::Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const {
  ThrowRecord record;
  std::string description;
  try {
    ThrowTraceScope watch(record);
    next(w, r);
    return;
  } catch (const abi::__forced_unwind&) {
    // Thread cancellation must go on unwinding.
    throw;
  } catch (const std::exception& failure) {
    description = failure.what();
  } catch (...) {
    description = unknown_failure();
  }

  const bool begun = w.written();
  // A trace is taken at every throw under the scope; should the runtime have
  // raised this one some other way, the stack of this handler is the best
  // that is left.
  if (record.frames.empty()) record.frames = boost::stacktrace::stacktrace();
  std::string report = "PANIC: ";
  report.append(description).push_back('\n');
  report.append(render_trace(record.frames, trace_limit));
  log_->print(report);

  // The type goes in before the status, so that it holds even for a writer
  // that sends its head with the status. A length set for the body that was
  // never written would cut the report short.
  platform::Headers& headers = w.header();
  if (!headers.contains("Content-Type")) headers.set("Content-Type", "text/plain; charset=utf-8");
  if (!begun) headers.erase("Content-Length");
  w.write_header(500);
  w.write(report);
}

}  // namespace middleware
