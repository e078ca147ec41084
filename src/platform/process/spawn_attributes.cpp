/*
 * Wraps a posix_spawnattr_t whose init result, kept in ok_, decides whether it may later be filled
 * in or destroyed.
 */
#include "platform/process/spawn_attributes.hpp"

#include <cerrno>
#include <csignal>

namespace platform {

SpawnAttributes::SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }

SpawnAttributes::~SpawnAttributes() {
  if (ok_) ::posix_spawnattr_destroy(&attr_);
}

int SpawnAttributes::reset_signals_in_own_group() {
  if (!ok_) return ENOMEM;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  if (int err = ::posix_spawnattr_setsigdefault(&attr_, &all)) return err;
  if (int err = ::posix_spawnattr_setsigmask(&attr_, &none)) return err;
  if (int err = ::posix_spawnattr_setpgroup(&attr_, 0)) return err;
  // The values set above take effect only through these flags. Process group 0 gives the child a
  // group numbered by its own pid.
  return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

}  // namespace platform
