#pragma once

#include <sys/types.h>

namespace platform {

// What a child is started with: the program's path, its argument and
// environment vectors, and the write ends of its output pipes, which are
// blocking, close-on-exec and above the standard streams.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int output_fd = -1;
  int errors_fd = -1;
};

// Starts the plan's program as a child, through posix_spawn: the C library
// makes the child and runs it to its execve, and the calling thread waits
// only for that, not for the program. On a loop the loop waits: about 85 us
// for a small static program here. Handing the start to a few spawner
// threads instead kept the loop serving but gave GET /service no more
// answers a second at 1 or 16 connections, and cost each request more CPU
// time and more context switches, so the loop calls it itself. The C
// library maps a stack for each child and unmaps it after the execve; in
// this process, whose loops run on other CPUs, the unmap interrupts them
// to flush their TLBs, about once every two requests of GET /service.
//
// The child starts with every signal at its default action and none
// blocked, whatever this process ignores (SIGPIPE, typically) or the
// calling thread blocks. It leads a process group of its own, so that a
// signal to the service's group (a terminal's Ctrl-C) never ends a
// tool run half way. It reads the null device, writes to the plan's pipes
// as its output and errors, and holds no other descriptor.
//
// Gives 0 with the child's pid set, or the error number of the step that
// failed (the execve most often, or EAGAIN, ENOMEM): then no child is left
// to wait for.
int start_child(const ChildPlan& plan, pid_t& pid) noexcept;

}  // namespace platform
