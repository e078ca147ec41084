/*
 * Counts a chain's entries by following parent links; an empty root gives 0.
 */
#include "platform/base/context.hpp"

namespace platform {

std::size_t Context::depth() const noexcept {
  std::size_t n = 0;
  for (const Node* p = head_.get(); p != nullptr; p = p->parent.get()) ++n;
  return n;
}

}  // namespace platform
