#include "platform/fiber/fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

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

// A reused stack may still carry the poisoned shadow of frames that the
// address sanitizer saw on it before.
void asan_unpoison(const FiberStack& stack) noexcept {
  if constexpr (asan) __asan_unpoison_memory_region(stack.bottom, stack.size);
}

void tsan_switch_to(void* fiber) noexcept {
  if constexpr (tsan) __tsan_switch_to_fiber(fiber, 0);
}

std::size_t page_size() noexcept { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

StackPool::StackPool(std::size_t stack_size, std::size_t keep) : stack_size_(stack_size), keep_(keep) {
  free_.reserve(keep);
}

StackPool::~StackPool() {
  const std::size_t guard = page_size();
  for (const FiberStack& s : free_) ::munmap(s.bottom - guard, s.size + guard);
}

FiberStack StackPool::take() {
  if (!free_.empty()) {
    FiberStack s = free_.back();
    free_.pop_back();
    asan_unpoison(s);
    return s;
  }
  const std::size_t guard = page_size();
  // Only the pages a request touches become memory; the rest stays address
  // space.
  void* base = ::mmap(nullptr, stack_size_ + guard, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  if (::mprotect(base, guard, PROT_NONE) != 0) {
    ::munmap(base, stack_size_ + guard);
    throw std::bad_alloc();
  }
  return {static_cast<char*>(base) + guard, stack_size_};
}

void StackPool::give(FiberStack stack) noexcept {
  if (free_.size() < keep_) {
    free_.push_back(stack);
    return;
  }
  const std::size_t guard = page_size();
  ::munmap(stack.bottom - guard, stack.size + guard);
}

void Fiber::start(FiberStack stack, Body body, void* argument) noexcept {
  stack_ = stack;
  body_ = body;
  argument_ = argument;
  done_ = false;
  context_ = fc::make_fcontext(stack.bottom + stack.size, stack.size, &Fiber::entry);
  if constexpr (tsan) tsan_fiber_ = __tsan_create_fiber(0);
}

bool Fiber::resume() noexcept {
  asan_start_switch(&caller_fake_stack_, stack_.bottom, stack_.size);
  if constexpr (tsan) tsan_caller_ = __tsan_get_current_fiber();
  tsan_switch_to(tsan_fiber_);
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
  caller_ = back.fctx;
  asan_finish_switch(fiber_fake_stack_, &caller_bottom_, &caller_size_);
}

void Fiber::entry(fc::transfer_t from) noexcept {
  auto* self = static_cast<Fiber*>(from.data);
  self->caller_ = from.fctx;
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
