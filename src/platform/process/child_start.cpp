#include "platform/process/child_start.hpp"

#include <fcntl.h>
#include <sched.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

// The child's start is made with raw system calls, written here for x86-64.
#if !defined(__x86_64__)
#error "child_start.cpp starts children with x86-64 system calls; another architecture needs its own"
#endif

namespace platform {

namespace {

// The child's own stack. Its steps are a few system calls, so a small one
// is ample; it is taken from the heap, with no mapping made or unmapped per
// run.
constexpr std::size_t child_stack_size = 32 * 1024;

// The kernel's signal set and action records, as rt_sigaction(2) takes them.
constexpr std::size_t kernel_sigset_size = 8;
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// A system call made straight, without the C library: the child shares
// this thread's memory and its errno, so it may touch neither.
[[gnu::always_inline]] inline long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return result;
}

// clone(2) made straight as well: the child begins on the stack that ends at
// top, calls run(argument) there and ends with what it returns. The C
// library's clone is not used, since instrumented builds wrap it as if it
// were a fork, and a child that shares the memory must not run their code.
long raw_clone(unsigned long flags, void* top, int (*run)(void*), void* argument) {
  // The child finds what to call on its new stack.
  auto* slots = static_cast<void**>(top) - 2;
  slots[0] = reinterpret_cast<void*>(run);
  slots[1] = argument;
  long result;
  register long child_tid asm("r10") = 0;
  register long tls asm("r8") = 0;
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xorl %%ebp, %%ebp\n\t"
      "popq %%rax\n\t"
      "popq %%rdi\n\t"
      "call *%%rax\n\t"
      "movq %%rax, %%rdi\n\t"
      "movl %[exit_group], %%eax\n\t"
      "syscall\n\t"
      "hlt\n\t"
      "1:\n\t"
      : "=a"(result)
      : "a"(SYS_clone), "D"(flags), "S"(slots), "d"(0), "r"(child_tid), "r"(tls), [exit_group] "i"(SYS_exit_group)
      : "rcx", "r11", "memory");
  return result;
}

}  // namespace

ChildStart::ChildStart() : stack_(std::make_unique_for_overwrite<unsigned char[]>(child_stack_size)) {}

pid_t ChildStart::start(const ChildPlan& plan) {
  plan_ = plan;
  failure_ = 0;
  // No signal may reach the child before it has put every action back to
  // the default: a handler of this process would run on the child's stack
  // against memory the two share.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  void* top = stack_.get() + child_stack_size;
  long pid = raw_clone(CLONE_VM | SIGCHLD, top, &ChildStart::child_main, this);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    errno = static_cast<int>(-pid);
    return -1;
  }
  return static_cast<pid_t>(pid);
}

// Runs in the child, on its own stack, in memory it shares with the
// service until execve: only raw system calls, no allocation, no errno.
[[gnu::no_sanitize("address", "thread", "undefined")]] int ChildStart::child_main(void* self) {
  auto* start = static_cast<ChildStart*>(self);
  const ChildPlan& plan = start->plan_;
  long result = 0;
  // Every caught or ignored signal goes back to its default action. The
  // records are filled by the kernel or constant, so that nothing here calls
  // a library function to clear them.
  static const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
  for (long sig = 1; sig < 65 && result >= 0; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old;
    if (raw_call(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), kernel_sigset_size) < 0) continue;
    if (old.handler == SIG_DFL) continue;
    result = raw_call(SYS_rt_sigaction, sig, reinterpret_cast<long>(&default_action), 0, kernel_sigset_size);
  }
  if (result >= 0) result = raw_call(SYS_setpgid, 0, 0);
  if (result >= 0) result = raw_call(SYS_dup2, plan.output_fd, STDOUT_FILENO);
  if (result >= 0) result = raw_call(SYS_dup2, plan.errors_fd, STDERR_FILENO);
  // The pipes were opened non-blocking, for the reads of the service, which
  // never writes to them; the program gets its ends blocking, as standard
  // streams are.
  if (result >= 0) result = raw_call(SYS_fcntl, STDOUT_FILENO, F_SETFL, 0);
  if (result >= 0) result = raw_call(SYS_fcntl, STDERR_FILENO, F_SETFL, 0);
  if (result >= 0) {
    static const char null_device[] = "/dev/null";
    long in = raw_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>(null_device), O_RDONLY);
    result = in;
    if (in >= 0 && in != STDIN_FILENO) {
      result = raw_call(SYS_dup2, in, STDIN_FILENO);
      raw_call(SYS_close, in);
    }
  }
  if (result >= 0) result = raw_call(SYS_close_range, STDERR_FILENO + 1, ~0U, 0);
  if (result >= 0) {
    std::uint64_t none = 0;
    result = raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kernel_sigset_size);
  }
  if (result >= 0) {
    result = raw_call(SYS_execve, reinterpret_cast<long>(plan.path), reinterpret_cast<long>(plan.argv),
                      reinterpret_cast<long>(plan.envp));
  }
  // The compiler's own store, so that no library code runs for it here.
  __atomic_store_n(&start->failure_, static_cast<int>(-result), __ATOMIC_RELEASE);
  raw_call(SYS_exit_group, 127);
  return 127;
}

}  // namespace platform
