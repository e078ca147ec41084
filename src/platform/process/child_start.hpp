#pragma once

#include <sys/types.h>

#include <memory>

namespace platform {

// What a child is started with: the program's path, its argument and
// environment vectors, and the write ends of its output pipes.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int output_fd = -1;
  int errors_fd = -1;
};

// Starts children without waiting for them to reach their program: the
// calling thread goes on at once, while the child, which shares this
// process's memory until its execve, sets itself up on a stack of its own.
//
// The child starts with every signal at its default action and none
// blocked, whatever this process ignores (SIGPIPE, typically) or the
// calling thread blocks. It leads a process group of its own, so that a
// signal to the service's group (a terminal's Ctrl-C) never ends a tool
// run half way. Its standard input is the null device, its standard output
// and error the plan's pipes (made blocking), and it holds no other
// descriptor.
//
// A step that fails in the child (execve most often) ends it with status
// 127 and leaves its error number here, for failure() once the child has
// been waited for. This object, and the path and vectors the plan points
// to, must outlive the child's time before execve: keep them until the
// child has been waited for. The plan itself is copied.
class ChildStart {
 public:
  ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

  // Starts the child; gives its pid, or -1 with errno set when none could
  // be made (EAGAIN, ENOMEM).
  pid_t start(const ChildPlan& plan);

  // After the child has been waited for: the error number of the step that
  // failed in it, or 0 when it reached its program.
  int failure() const noexcept { return __atomic_load_n(&failure_, __ATOMIC_ACQUIRE); }

 private:
  static int child_main(void* self);

  // A copy, so that the child never reads the caller's record, which may be
  // gone before the child reaches execve.
  ChildPlan plan_;
  // Written by the child with the compiler's atomic store, read here only
  // once it has been waited for.
  int failure_ = 0;
  std::unique_ptr<unsigned char[]> stack_;
};

}  // namespace platform
