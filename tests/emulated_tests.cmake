# The cases that the arm64 tree leaves out, since qemu's user mode (Debian
# 12's, 7.2) cannot give what they check; each with why. The unit tests'
# are gtest filters by test program, the end-to-end ones ctest names.

# qemu refuses pwritev2 with RWF_NOWAIT (EOPNOTSUPP), so the console takes
# its writer thread for pipes and sockets, where this case wants the
# descriptor written before put returns, or a put's bytes counted written
# at once.
set(emulated_skips_platform/base/console_test
  ConsoleQueue.WhatTheDescriptorTakesAtOnceIsWrittenBeforePutReturns
  ConsoleQueue.AWaitForWrittenBytesEndsOnlyOnceTheReaderHasTakenThem)

# qemu runs posix_spawn's clone(CLONE_VM | CLONE_VFORK) as a plain fork, so
# the child's failed execve never reaches the parent's memory: posix_spawn
# succeeds and the child ends with status 127, where these cases want the
# exec error itself.
set(emulated_skips_platform/process/process_runner_lookup_test
  ProcessRunner.ExecFormatError
  ProcessRunner.AStartThatFailsIsNotAProgramThatExits127)

# qemu keeps a thread of its own (its RCU thread) in the emulated process,
# so /proc counts one thread more than the service runs.
set(e2e_emulated_skips
  "set_tests_properties(e2e/ApiConcurrency.OnOneEventLoopASlowToolHoldsUpOnlyItsOwnRequest PROPERTIES DISABLED TRUE)")
