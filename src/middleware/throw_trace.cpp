#include "middleware/throw_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <typeinfo>
#include <vector>

#include "platform/locals/fiber_locals.hpp"

namespace middleware {
namespace {

// The record that the innermost open scope of the running fiber
// watches with; kept per fiber, so that requests taking turns on one
// OS thread never fill each other's records.
struct ArmedRecord {
  static constexpr std::size_t fiber_cell = 1;
  ThrowRecord* record = nullptr;
};

}  // namespace
}  // namespace middleware

template <>
const bool platform::FiberCellClaim<middleware::ArmedRecord::fiber_cell>::taken = true;

namespace middleware {

namespace {

ThrowRecord* armed_record() noexcept { return platform::fiber_local<ArmedRecord>().record; }

void arm(ThrowRecord* record) noexcept { platform::fiber_local<ArmedRecord>().record = record; }

using throw_function = void (*)(void*, std::type_info*, void (*)(void*));

// The __cxa_throw that this file stands in front of: the C++ runtime's, or
// a sanitizer's interceptor that leads on to it.
throw_function next_throw() {
  static const throw_function next = reinterpret_cast<throw_function>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return next;
}

}  // namespace

ThrowTraceScope::ThrowTraceScope(ThrowRecord& record) noexcept : previous_(armed_record()) { arm(&record); }

ThrowTraceScope::~ThrowTraceScope() { arm(previous_); }

std::string render_trace(const boost::stacktrace::stacktrace& frames, std::size_t limit) {
  // Each address is a return address, which for a call that never returns
  // (such as a throw) may already lie in the next function; one byte back
  // lies inside the call itself.
  std::vector<const void*> calls;
  calls.reserve(frames.size());
  for (const boost::stacktrace::frame& frame : frames) {
    const auto address = reinterpret_cast<std::uintptr_t>(frame.address());
    if (address != 0) calls.push_back(reinterpret_cast<const void*>(address - 1));
  }
  const auto adjusted = boost::stacktrace::stacktrace::from_dump(calls.data(), calls.size() * sizeof(const void*));
  std::string text = boost::stacktrace::to_string(adjusted);
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace middleware

// Every throw of the program passes here before the runtime starts to unwind.
// Under a watching scope it first records the stack, without the frame of
// this function, so that the throwing function comes first. It is declared
// where the C++ runtime declares it, so that the compiler sees one function;
// that declaration already says it never returns.
namespace __cxxabiv1 {

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  if (middleware::ThrowRecord* record = middleware::armed_record()) {
    // A failure to allocate while capturing must not come back in here.
    middleware::arm(nullptr);
    record->frames = boost::stacktrace::stacktrace(1, std::numeric_limits<std::size_t>::max());
    middleware::arm(record);
  }
  const middleware::throw_function next = middleware::next_throw();
  if (next == nullptr) std::abort();
  next(object, type, destroy);
  std::abort();
}

}  // namespace __cxxabiv1
