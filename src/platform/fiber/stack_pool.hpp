#pragma once

#include <cstddef>
#include <vector>

namespace platform::http {

// One stack for a fiber: [bottom, bottom + size), with an inaccessible
// guard page below bottom.
struct FiberStack {
  char* bottom = nullptr;
  std::size_t size = 0;
};

// The stacks of one event loop. A stack is taken when a request starts and
// given back when it is answered; a few stay mapped for the next requests.
class StackPool {
 public:
  explicit StackPool(std::size_t stack_size, std::size_t keep);
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // Throws std::bad_alloc when no stack can be mapped.
  FiberStack take();
  void give(FiberStack stack) noexcept;

 private:
  std::size_t stack_size_;
  std::size_t keep_;
  std::vector<FiberStack> free_;
};

}  // namespace platform::http
