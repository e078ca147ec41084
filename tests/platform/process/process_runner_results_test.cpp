// What a run gives back: its output, exit status, signals and process group.

#include "platform/process/process_runner_fixture.hpp"

namespace process_runner_test {

TEST_F(ProcessRunner, PassesArgumentsWithoutAShell) {
  script("tool", R"(printf '[%s]\n' "$0" "$@")");
  const std::vector<std::string> args = {"container", "ls", "--format", "'{{.Image}} {{.Names}}'", "", "a b",
                                         "$HOME",     "*",  "\"q\"\\"};
  EXPECT_EQ(run_output("tool", args), "[" + bin_ +
                                          "/tool]\n[container]\n[ls]\n[--format]\n['{{.Image}} {{.Names}}']\n"
                                          "[]\n[a b]\n[$HOME]\n[*]\n[\"q\"\\]\n");
}

TEST_F(ProcessRunner, OutputIsGatheredWholeAndUntrimmed) {
  std::string data;
  data.reserve(10 * 1024 * 1024 + 3);
  for (std::size_t i = 0; i < 10 * 1024 * 1024; ++i) {
    data += static_cast<char>((i * 7 + i / 256) & 0xFF);
  }
  data += "\n\n ";
  script("tool", "cat \"$1\"");

  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"newlines", "id\n\n"},
      {"binary", std::string("\0\x01\xFF\r\n\0", 6)},
      {"ten megabytes", data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.write("case.bin", c.content);
    std::string got = run_output("tool", {path});
    ASSERT_EQ(got.size(), c.content.size());
    EXPECT_TRUE(got == c.content);
  }
}

TEST_F(ProcessRunner, ExitStatus) {
  script("tool", "echo partial; exit \"$1\"");
  for (int code : {1, 2, 125, 255}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(error_of([&] { run_output("tool", {std::to_string(code)}); }), "exit status " + std::to_string(code));
  }
  EXPECT_EQ(run_output("tool", {"0"}), "partial\n");
}

TEST_F(ProcessRunner, KilledBySignal) {
  script("tool", "echo before; kill -s \"$1\" $$; echo after");
  struct Case {
    std::string signal;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"HUP", "signal: hangup"},
      {"INT", "signal: interrupt"},
      {"QUIT", "signal: quit"},
      {"ILL", "signal: illegal instruction"},
      {"TRAP", "signal: trace/breakpoint trap"},
      {"ABRT", "signal: aborted"},
      {"BUS", "signal: bus error"},
      {"FPE", "signal: floating point exception"},
      {"KILL", "signal: killed"},
      {"USR1", "signal: user defined signal 1"},
      {"SEGV", "signal: segmentation fault"},
      {"USR2", "signal: user defined signal 2"},
      {"PIPE", "signal: broken pipe"},
      {"ALRM", "signal: alarm clock"},
      {"TERM", "signal: terminated"},
      {"VTALRM", "signal: signal " + std::to_string(SIGVTALRM)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    EXPECT_EQ(error_of([&] { run_output("tool", {c.signal}); }), c.want);
  }
}

TEST_F(ProcessRunner, SignalsIgnoredHereAreDefaultInTheChild) {
  // A service that ignores SIGPIPE must not hand that on to its tools.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  script("tool", "kill -s PIPE $$; echo survived");
  std::string got = error_of([&] { run_output("tool", {}); });
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(got, "signal: broken pipe");
}

// A signal to the service's process group (a terminal's Ctrl-C) must not
// reach its tools: each child leads a group of its own.
TEST_F(ProcessRunner, ChildLeadsAProcessGroupOfItsOwn) {
  // Fields 1 and 5 of /proc/PID/stat are the process and its group; the
  // command name in field 2 holds no blank here.
  script("tool", "read -r pid comm state ppid pgrp rest </proc/$$/stat; echo \"$pid $pgrp\"");
  std::istringstream got(run_output("tool", {}));
  long pid = 0;
  long group = 0;
  got >> pid >> group;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, static_cast<long>(::getpgrp()));
}

}  // namespace process_runner_test
