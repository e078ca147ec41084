#include "platform/process/child_start.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace platform {

namespace {

// The file actions and attributes of one start, released however it ends.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ok_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Fills both in for plan; 0 or an error number.
  int prepare(const ChildPlan& plan) {
    if (!actions_ok_ || !attributes_ok_) return ENOMEM;
    // The standard streams: the null device and the two pipes. Descriptors
    // from 3 up are closed, whether or not they are close-on-exec: on a
    // kernel without close_range the C library walks /proc/self/fd for it.
    if (int err = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return err;
    if (int err = ::posix_spawn_file_actions_adddup2(&actions_, plan.output_fd, STDOUT_FILENO)) return err;
    if (int err = ::posix_spawn_file_actions_adddup2(&actions_, plan.errors_fd, STDERR_FILENO)) return err;
    if (int err = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) return err;

    // Every signal that can be caught or ignored goes back to its default
    // action, and none stays blocked.
    sigset_t every;
    sigset_t none;
    sigfillset(&every);
    sigemptyset(&none);
    if (int err = ::posix_spawnattr_setsigdefault(&attributes_, &every)) return err;
    if (int err = ::posix_spawnattr_setsigmask(&attributes_, &none)) return err;
    if (int err = ::posix_spawnattr_setpgroup(&attributes_, 0)) return err;
    const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
    return ::posix_spawnattr_setflags(&attributes_, flags);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool actions_ok_ = false;
  bool attributes_ok_ = false;
};

}  // namespace

int start_child(const ChildPlan& plan, pid_t& pid) noexcept {
  SpawnSetup setup;
  if (int err = setup.prepare(plan)) return err;
  return ::posix_spawn(&pid, plan.path, setup.actions(), setup.attributes(), plan.argv, plan.envp);
}

}  // namespace platform
