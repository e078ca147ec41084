/*
 * Tracks, separately for each thread, which set of locals is current, using the thread's own set
 * while the pointer is null.
 */
#include "platform/light_locals.hpp"

namespace platform {

namespace {
thread_local LightLocals thread_own;
thread_local LightLocals* running = nullptr;
}  // namespace

LightLocals& light_locals() noexcept { return running != nullptr ? *running : thread_own; }

// Hand the returned pointer back in a later call to restore the earlier set; null restores the
// thread's own.
LightLocals* swap_light_locals(LightLocals* locals) noexcept {
  LightLocals* previous = running;
  running = locals;
  return previous;
}

}  // namespace platform
