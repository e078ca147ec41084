/*
 * A single pass, starting from self, finds the lowest load.
 */
#include "platform/http/loop/loop_choice.hpp"

namespace platform::http {

std::size_t choose_loop(std::span<const std::size_t> loads, std::size_t self) noexcept {
  if (self >= loads.size()) return self;
  std::size_t fewest = self;
  for (std::size_t i = 0; i < loads.size(); ++i) {
    if (loads[i] < loads[fewest]) fewest = i;
  }
  // Subtracting 2 instead would wrap for loads under 2; 3 against 1 moves.
  return loads[fewest] + 2 <= loads[self] ? fewest : self;
}

}  // namespace platform::http
