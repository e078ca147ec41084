/*
 * Switches one OS thread between a caller's stack and a fiber's own. start builds a context that
 * begins in entry; resume jumps into it and suspend jumps back. Each jump hands the other side the
 * context just left, which that side must store for the next switch. When the body returns, done_
 * tells resume that the last jump was an end and not a suspend.
 */
#include "platform/fiber/fiber.hpp"

#include <unistd.h>

#include <sanitizer/common_interface_defs.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/tsan_interface.h>

namespace platform::http {

namespace {

namespace fc = boost::context::detail;

// The build says which sanitizer watches it; only that one is told of the
// switches, so a plain build calls nothing.
#if defined(CA_FIBER_SANITIZER_ADDRESS)
constexpr bool asan = true;
#else
constexpr bool asan = false;
#endif
#if defined(CA_FIBER_SANITIZER_THREAD)
constexpr bool tsan = true;
#else
constexpr bool tsan = false;
#endif

void asan_start_switch(void** fake_stack, const void* bottom, std::size_t size) noexcept {
  if constexpr (asan) __sanitizer_start_switch_fiber(fake_stack, bottom, size);
}

void asan_finish_switch(void* fake_stack, const void** bottom, std::size_t* size) noexcept {
  if constexpr (asan) __sanitizer_finish_switch_fiber(fake_stack, bottom, size);
}

void tsan_switch_to(void* fiber) noexcept {
  if constexpr (tsan) __tsan_switch_to_fiber(fiber, 0);
}

}  // namespace

void Fiber::start(FiberStack stack, Body body, void* argument) noexcept {
  stack_ = stack;
  body_ = body;
  argument_ = argument;
  done_ = false;
  // The stack grows downwards, so the context is given its top: bottom plus size.
  context_ = fc::make_fcontext(stack.bottom + stack.size, stack.size, &Fiber::entry);
  if constexpr (tsan) tsan_fiber_ = __tsan_create_fiber(0);
}

bool Fiber::resume() noexcept {
  asan_start_switch(&caller_fake_stack_, stack_.bottom, stack_.size);
  if constexpr (tsan) tsan_caller_ = __tsan_get_current_fiber();
  tsan_switch_to(tsan_fiber_);
  // The first jump delivers this to entry as from.data; later ones land in suspend, which ignores
  // it.
  fc::transfer_t back = fc::jump_fcontext(context_, this);
  asan_finish_switch(caller_fake_stack_, nullptr, nullptr);
  if (!done_) {
    context_ = back.fctx;
    return false;
  }
  if constexpr (tsan) __tsan_destroy_fiber(tsan_fiber_);
  tsan_fiber_ = nullptr;
  context_ = nullptr;
  return true;
}

void Fiber::suspend() noexcept {
  asan_start_switch(&fiber_fake_stack_, caller_bottom_, caller_size_);
  tsan_switch_to(tsan_caller_);
  fc::transfer_t back = fc::jump_fcontext(caller_, nullptr);
  // The next resume may come from elsewhere, so the old return context is stale.
  caller_ = back.fctx;
  asan_finish_switch(fiber_fake_stack_, &caller_bottom_, &caller_size_);
}

void Fiber::entry(fc::transfer_t from) noexcept {
  auto* self = static_cast<Fiber*>(from.data);
  self->caller_ = from.fctx;
  // A first arrival has no fake stack to restore; the caller's bounds learnt here are what suspend
  // announces when it switches back.
  asan_finish_switch(nullptr, &self->caller_bottom_, &self->caller_size_);
  self->body_(self->argument_);
  self->done_ = true;
  // No fake stack to keep: this stack is never switched back to.
  asan_start_switch(nullptr, self->caller_bottom_, self->caller_size_);
  tsan_switch_to(self->tsan_caller_);
  fc::jump_fcontext(self->caller_, nullptr);
  // A finished fiber is never resumed.
  __builtin_unreachable();
}

}  // namespace platform::http
