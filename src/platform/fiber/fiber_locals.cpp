/*
 * Keeps a per-thread pointer to the current locals, with thread_own standing in for null; a caller
 * restores the pointer that swap_fiber_locals returned.
 */
#include "platform/fiber/fiber_locals.hpp"

namespace platform {

namespace {
thread_local FiberLocals thread_own;
thread_local FiberLocals* running = nullptr;
}  // namespace

FiberLocals& fiber_locals() noexcept { return running != nullptr ? *running : thread_own; }

FiberLocals* swap_fiber_locals(FiberLocals* locals) noexcept {
  FiberLocals* previous = running;
  running = locals;
  return previous;
}

}  // namespace platform
