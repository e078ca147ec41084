#pragma once

#include <spawn.h>

namespace platform {

// The signal and process-group settings a child starts with, as
// posix_spawn(3) applies them.
class SpawnAttributes {
 public:
  SpawnAttributes();
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawnattr_t* get() { return &attr_; }

  // The child starts with every signal at its default action and none
  // blocked, whatever this process ignores (SIGPIPE, typically) or the
  // calling thread blocks. It leads a process group of its own, so that a
  // signal to the service's group (a terminal's Ctrl-C) never ends a tool
  // run half way: only the service decides when its children end. Gives 0
  // or an error number.
  int reset_signals_in_own_group();

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

}  // namespace platform
