#pragma once

#include <spawn.h>

namespace platform {

// The descriptor steps a child takes before its program starts, as
// posix_spawn(3) carries them out.
class SpawnFileActions {
 public:
  SpawnFileActions();
  ~SpawnFileActions();
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  posix_spawn_file_actions_t* get() { return &fa_; }

  // Sets up the child's descriptors: out_fd as standard output, err_fd as
  // standard error, /dev/null as standard input, and nothing else. Gives 0
  // or an error number.
  int route_standard_streams(int out_fd, int err_fd);

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

}  // namespace platform
