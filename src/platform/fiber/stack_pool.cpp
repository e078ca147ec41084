#include "platform/fiber/stack_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include <sanitizer/asan_interface.h>

namespace platform::http {

namespace {

// The build says whether the address sanitizer watches it.
#if defined(CA_FIBER_SANITIZER_ADDRESS)
constexpr bool asan = true;
#else
constexpr bool asan = false;
#endif

// A reused stack may still carry the poisoned shadow of frames that the
// address sanitizer saw on it before.
void asan_unpoison(const FiberStack& stack) noexcept {
  if constexpr (asan) __asan_unpoison_memory_region(stack.bottom, stack.size);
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

}  // namespace platform::http
