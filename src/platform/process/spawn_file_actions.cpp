// posix_spawn_file_actions_addclosefrom_np is a GNU extension of <spawn.h>;
// g++ defines this already, other compilers may not.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include "platform/process/spawn_file_actions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

SpawnFileActions::SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }

SpawnFileActions::~SpawnFileActions() {
  if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
}

int SpawnFileActions::route_standard_streams(int out_fd, int err_fd) {
  if (!ok_) return ENOMEM;
  // These steps are only recorded here; the child runs them in this order. Both copies precede the
  // open, so a descriptor passed in as 0 is duplicated before /dev/null replaces it.
  if (int err = ::posix_spawn_file_actions_adddup2(&fa_, out_fd, STDOUT_FILENO)) return err;
  if (int err = ::posix_spawn_file_actions_adddup2(&fa_, err_fd, STDERR_FILENO)) return err;
  if (int err = ::posix_spawn_file_actions_addopen(&fa_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return err;
  // Comes last because it also closes the originals: with out_fd 5 and err_fd 7, only 0, 1 and 2
  // remain.
  return ::posix_spawn_file_actions_addclosefrom_np(&fa_, STDERR_FILENO + 1);
}

}  // namespace platform
