#pragma once

namespace platform {

// What belongs to one fiber rather than to the OS thread
// that runs it. Code that would keep such a value in a thread_local keeps it
// here instead, so that fibers taking turns on one OS thread never see
// each other's.
struct FiberLocals {
  // The record that the recovery guard's innermost trace scope fills.
  void* throw_record = nullptr;
  // The socket of the connection the fiber serves, or -1.
  int client_fd = -1;
  // How far the open console batch of the thread reached after the light
  // thread's last entry in it.
  unsigned long long console_mark = 0;
};

// The locals of the running fiber; on a thread that runs none, the
// thread's own.
FiberLocals& fiber_locals() noexcept;

// Makes locals the running ones of this thread (nullptr: the thread's own)
// and returns the ones that were. An event loop calls this around every
// switch to a fiber.
FiberLocals* swap_fiber_locals(FiberLocals* locals) noexcept;

}  // namespace platform
