#include "platform/locals/fiber_locals.hpp"

namespace platform {

namespace {
constinit thread_local FiberLocals thread_own;
constinit thread_local FiberLocals* running = nullptr;
}  // namespace

void FiberLocals::made(std::size_t cell, const bool*) noexcept { made_ |= 1u << cell; }

FiberLocals& fiber_locals() noexcept { return running != nullptr ? *running : thread_own; }

FiberLocals* swap_fiber_locals(FiberLocals* locals) noexcept {
  FiberLocals* previous = running;
  running = locals;
  return previous;
}

}  // namespace platform
