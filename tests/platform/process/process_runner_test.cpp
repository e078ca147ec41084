#include "platform/process/process_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/fiber/ready_wait.hpp"
#include "support/test_support.hpp"

namespace {

using platform::look_path;
using platform::ProcessError;
using platform::run_output;
using test_support::TempDir;

// The message of the ProcessError that f throws, or "no error".
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const ProcessError& e) {
    return e.what();
  }
  return "no error";
}

// Each test gets a scratch directory "bin" for its programs and a PATH of
// its own making; the old PATH and working directory come back afterwards.
class ProcessRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("PATH")) saved_path_ = old;
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    saved_cwd_ = buf;
    bin_ = dir_.mkdir("bin");
    // The few tools the scripts call are linked into a directory of their
    // own, put last on PATH, so that no program of the host (a real docker
    // above all) can be found by the runner.
    system_path_ = dir_.mkdir("tools");
    for (const char* tool : {"cat", "ls", "readlink", "sleep"}) {
      for (const char* dir : {"/usr/bin/", "/bin/"}) {
        std::string target = std::string(dir) + tool;
        if (::access(target.c_str(), X_OK) == 0) {
          ASSERT_EQ(::symlink(target.c_str(), (system_path_ + "/" + tool).c_str()), 0);
          break;
        }
      }
    }
    set_path(bin_);
  }
  void TearDown() override {
    if (saved_path_) {
      setenv("PATH", saved_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    EXPECT_EQ(::chdir(saved_cwd_.c_str()), 0);
  }

  void set_path(const std::string& dirs) const {
    setenv("PATH", (dirs + ":" + system_path_).c_str(), 1);
  }

  // Writes an executable file under the scratch directory.
  std::string program(const std::string& relative, const std::string& content,
                      mode_t mode = 0755) const {
    std::string path = dir_.write(relative, content);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string script(const std::string& name, const std::string& body) const {
    return program("bin/" + name, "#!/bin/sh\n" + body + "\n");
  }

  TempDir dir_;
  std::string bin_;
  std::string system_path_;

 private:
  std::optional<std::string> saved_path_;
  std::string saved_cwd_;
};

TEST_F(ProcessRunner, PassesArgumentsWithoutAShell) {
  script("tool", R"(printf '[%s]\n' "$0" "$@")");
  const std::vector<std::string> args = {"container", "ls", "--format",
                                         "'{{.Image}} {{.Names}}'", "", "a b", "$HOME", "*",
                                         "\"q\"\\"};
  EXPECT_EQ(run_output("tool", args),
            "[" + bin_ + "/tool]\n[container]\n[ls]\n[--format]\n['{{.Image}} {{.Names}}']\n"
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
    EXPECT_EQ(error_of([&] { run_output("tool", {std::to_string(code)}); }),
              "exit status " + std::to_string(code));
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

TEST_F(ProcessRunner, NotFound) {
  const std::string want = "exec: \"docker\": executable file not found in $PATH";
  EXPECT_EQ(error_of([&] { look_path("docker"); }), want);
  EXPECT_EQ(error_of([&] { run_output("docker", {}); }), want);

  unsetenv("PATH");
  EXPECT_EQ(error_of([&] { look_path("docker"); }), want);
  setenv("PATH", "", 1);
  EXPECT_EQ(error_of([&] { look_path("docker"); }), want);
  EXPECT_EQ(error_of([&] { look_path(""); }),
            "exec: \"\": executable file not found in $PATH");
}

TEST_F(ProcessRunner, SkipsWhatIsNotAnExecutableFile) {
  // Earlier directories hold a same-named file without an execute bit and a
  // same-named directory; only the last holds the program.
  std::string plain = dir_.mkdir("plain");
  program("plain/docker", "#!/bin/sh\necho wrong\n", 0644);
  std::string dirs = dir_.mkdir("dirs");
  dir_.mkdir("dirs/docker");
  ::chmod((dirs + "/docker").c_str(), 0755);
  set_path(plain + ":" + dirs);
  EXPECT_EQ(error_of([&] { look_path("docker"); }),
            "exec: \"docker\": executable file not found in $PATH");

  script("docker", "echo right");
  set_path(plain + ":" + dirs + ":" + bin_);
  EXPECT_EQ(look_path("docker"), bin_ + "/docker");
  EXPECT_EQ(run_output("docker", {}), "right\n");
}

TEST_F(ProcessRunner, FirstMatchOnPathWins) {
  std::string first = dir_.mkdir("first");
  program("first/tool", "#!/bin/sh\necho first\n");
  script("tool", "echo second");
  set_path(first + ":" + bin_);
  EXPECT_EQ(run_output("tool", {}), "first\n");
  // Any one execute bit is enough.
  program("first/tool", "#!/bin/sh\necho first\n", 0654);
  EXPECT_EQ(look_path("tool"), first + "/tool");
}

TEST_F(ProcessRunner, EmptyPathEntryIsWorkingDirectory) {
  std::string here = dir_.mkdir("here");
  program("here/tool", "#!/bin/sh\necho here\n");
  ASSERT_EQ(::chdir(here.c_str()), 0);
  for (const std::string& path : {std::string(":") + bin_, bin_ + "::/nonexistent", bin_ + ":"}) {
    SCOPED_TRACE(path);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(look_path("tool"), "./tool");
  }
  setenv("PATH", (":" + system_path_).c_str(), 1);
  EXPECT_EQ(run_output("tool", {}), "here\n");
}

TEST_F(ProcessRunner, NameWithSlashIsUsedAsGiven) {
  std::string other = program("elsewhere/tool", "#!/bin/sh\necho direct\n");
  EXPECT_EQ(look_path(other), other);
  EXPECT_EQ(run_output(other, {}), "direct\n");
  EXPECT_NE(error_of([&] { look_path(dir_.path() + "/missing"); }), "no error");
  // A slash in the name means PATH is not searched, even when it would find it.
  script("tool", "echo on path");
  EXPECT_NE(error_of([&] { look_path("sub/tool"); }), "no error");
}

TEST_F(ProcessRunner, ExecFormatError) {
  static constexpr char garbage[] = "\x7f\x01garbage\0\xff no shebang\n";
  std::string path = program("bin/garbage", std::string(garbage, sizeof garbage - 1));
  EXPECT_EQ(error_of([&] { run_output("garbage", {}); }),
            "fork/exec " + path + ": exec format error");
}

TEST_F(ProcessRunner, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may execute any file with an execute bit";
  // Only others may execute it, so its owner may not.
  std::string path = program("bin/locked", "#!/bin/sh\necho no\n", 0641);
  EXPECT_EQ(error_of([&] { run_output("locked", {}); }),
            "fork/exec " + path + ": permission denied");
}

TEST_F(ProcessRunner, StandardInputIsTheNullDevice) {
  script("tool", "readlink /proc/$$/fd/0; printf '<'; cat; printf '>'");
  EXPECT_EQ(run_output("tool", {}), "/dev/null\n<>");
}

// The ProcessError that f throws; fails the test when f returns.
template <class F>
std::optional<ProcessError> failure_of(F&& f) {
  try {
    f();
  } catch (const ProcessError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return std::nullopt;
}

TEST_F(ProcessRunner, StandardErrorIsGatheredApart) {
  script("tool", "printf 'to-stderr\\n\\001' >&2; readlink /proc/$$/fd/2; echo to-stdout; "
                 "[ \"$1\" = kill ] && kill -s KILL $$; exit \"$1\"");
  // On success the standard error is nowhere to be seen.
  std::string out = run_output("tool", {"0"});
  EXPECT_EQ(out.substr(0, 6), "pipe:[") << out;
  EXPECT_EQ(out.substr(out.find('\n')), "\nto-stdout\n");

  struct Case {
    std::string arg;
    std::string error;
  };
  for (const Case& c : {Case{"3", "exit status 3"}, Case{"kill", "signal: killed"}}) {
    SCOPED_TRACE(c.arg);
    auto failure = failure_of([&] { run_output("tool", {c.arg}); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(std::string(failure->what()), c.error);
    EXPECT_EQ(failure->standard_error(), "to-stderr\n\001");
  }

  // A failure before the start has no standard error to show.
  auto missing = failure_of([&] { run_output("missing-tool", {}); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->standard_error(), "");
}

TEST_F(ProcessRunner, BothPipesFullAtOnce) {
  // A tool that writes a mebibyte to one stream before it touches the other
  // fills that pipe while a reader of the other stream alone would wait for
  // ever, so both orders are tried.
  std::string data;
  data.reserve(1024 * 1024);
  for (std::size_t i = 0; data.size() < 1024 * 1024; ++i) {
    data += "line " + std::to_string(i) + "\n";
  }
  data.resize(1024 * 1024);
  std::string path = dir_.write("mebibyte.txt", data);
  script("errors-first", "cat \"$1\" >&2; cat \"$1\"; exit 1");
  script("output-first", "cat \"$1\"; cat \"$1\" >&2; exit 1");
  for (const char* tool : {"errors-first", "output-first"}) {
    SCOPED_TRACE(tool);
    auto failure = failure_of([&] { run_output(tool, {path}); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(std::string(failure->what()), "exit status 1");
    // What is kept of the standard error is its beginning.
    ASSERT_EQ(failure->standard_error().size(), platform::kept_error_bytes);
    EXPECT_TRUE(failure->standard_error() == data.substr(0, platform::kept_error_bytes));
  }
  script("both", "cat \"$1\" >&2 & cat \"$1\"; wait");
  std::string out = run_output("both", {path});
  ASSERT_EQ(out.size(), data.size());
  EXPECT_TRUE(out == data);
}

// Records every wait it is asked for (whether the descriptors were
// non-blocking, and what they are), then waits as poll would; or fails the
// wait as it is told to.
class RecordingWaiter : public platform::ReadyWaiter {
 public:
  struct Seen {
    std::string what;
    bool non_blocking;
  };
  enum class Mode { poll, throw_error, fail_with_errno };
  explicit RecordingWaiter(Mode mode = Mode::poll) : mode_(mode) {
    platform::set_thread_ready_waiter(this);
  }
  ~RecordingWaiter() override { platform::set_thread_ready_waiter(nullptr); }
  RecordingWaiter(const RecordingWaiter&) = delete;
  RecordingWaiter& operator=(const RecordingWaiter&) = delete;

  int wait(std::span<pollfd> fds) override {
    for (const pollfd& p : fds) {
      char link[256] = {};
      std::string proc = "/proc/self/fd/" + std::to_string(p.fd);
      ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
      std::string what = n > 0 ? std::string(link, static_cast<std::size_t>(n)) : "?";
      // Pipes differ only by their inode number.
      if (what.rfind("pipe:", 0) == 0) what = "pipe";
      seen.push_back({what, (::fcntl(p.fd, F_GETFL) & O_NONBLOCK) != 0});
    }
    if (mode_ == Mode::throw_error) throw std::runtime_error("light thread cancelled");
    if (mode_ == Mode::fail_with_errno) {
      errno = ENOMEM;
      return -1;
    }
    return ::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1);
  }
  void yield() override { ++yields; }
  // A loop's light thread sleeps on the loop's timer; here the thread does,
  // counted.
  void sleep_for(std::chrono::milliseconds time) noexcept override {
    ++sleeps;
    std::this_thread::sleep_for(time);
  }

  std::vector<Seen> seen;
  int yields = 0;
  int sleeps = 0;

 private:
  Mode mode_;
};

TEST_F(ProcessRunner, EveryWaitGoesThroughTheThreadsWaiter) {
  // The tool closes both streams and lives on a little, so its end is
  // waited for apart from theirs.
  script("tool", "echo out; echo err >&2; exec >&- 2>&-; sleep 0.3");
  RecordingWaiter waiter;
  EXPECT_EQ(run_output("tool", {}), "out\n");

  std::set<std::string> kinds;
  for (const auto& s : waiter.seen) {
    SCOPED_TRACE(s.what);
    kinds.insert(s.what);
    if (s.what == "pipe") {
      EXPECT_TRUE(s.non_blocking);
    }
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"pipe", "anon_inode:[pidfd]"}));
}

// A long output is gathered in pieces and joined a piece at a time, with a
// turn for the loop's other work between pieces; a short one takes no turn.
TEST_F(ProcessRunner, JoiningALongOutputTakesTurns) {
  std::string data;
  for (std::size_t i = 0; data.size() < 5 * 1024 * 1024; ++i) data += std::to_string(i) + "\n";
  const std::string path = dir_.write("long.txt", data);
  script("tool", "cat \"$1\"");
  {
    RecordingWaiter waiter;
    const std::string got = run_output("tool", {path});
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_GE(waiter.yields, 5);
  }
  {
    RecordingWaiter waiter;
    EXPECT_EQ(run_output("tool", {dir_.write("short.txt", "id\n")}), "id\n");
    EXPECT_EQ(waiter.yields, 0);
  }
}

TEST_F(ProcessRunner, ChildIsWaitedForWhenAWaitFails) {
  script("tool", "echo out; sleep 0.2; echo more");
  {
    RecordingWaiter waiter(RecordingWaiter::Mode::throw_error);
    try {
      run_output("tool", {});
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "light thread cancelled");
    }
  }
  {
    RecordingWaiter waiter(RecordingWaiter::Mode::fail_with_errno);
    EXPECT_EQ(error_of([&] { run_output("tool", {}); }), "read output: cannot allocate memory");
    // The child outlived the failed wait: it was looked at again after
    // sleeps, never waited for in a blocking waitpid on the loop's thread.
    EXPECT_GT(waiter.sleeps, 0);
  }
  // Nothing is left to reap: both children were waited for.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessRunner, NoDescriptorIsInherited) {
  // A descriptor without close-on-exec, moved high so it cannot be mistaken
  // for one the listing program opens itself.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  int high = ::fcntl(fd, F_DUPFD, 100);
  ::close(fd);
  ASSERT_GE(high, 100);
  script("tool", "exec ls /proc/self/fd");
  std::string listing = run_output("tool", {});
  ::close(high);

  std::set<std::string> seen;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  // ls holds one descriptor of its own for the directory it reads.
  EXPECT_TRUE(seen.count("0") && seen.count("1") && seen.count("2")) << listing;
  EXPECT_LE(seen.size(), 4u) << listing;
  for (const auto& entry : seen) {
    EXPECT_TRUE(entry.size() == 1 && entry[0] >= '0' && entry[0] <= '3') << listing;
  }
}

TEST_F(ProcessRunner, InheritsEnvironmentAndWorkingDirectory) {
  setenv("RUNNER_TEST_VALUE", "from the parent", 1);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  script("tool", "echo \"$RUNNER_TEST_VALUE\"; pwd -P");
  char real[4096];
  ASSERT_NE(::realpath(dir_.path().c_str(), real), nullptr);
  EXPECT_EQ(run_output("tool", {}), "from the parent\n" + std::string(real) + "\n");
  unsetenv("RUNNER_TEST_VALUE");
}

TEST_F(ProcessRunner, ConcurrentRunsKeepTheirOwnOutput) {
  // Each run prints its own marker many times, so output that crossed over
  // between runs would show.
  script("tool", "i=0; while [ $i -lt 2000 ]; do echo \"run $1 line $i\"; i=$((i+1)); done");
  constexpr int threads = 20;
  std::vector<std::string> outputs(threads);
  std::vector<std::string> errors(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      try {
        outputs[static_cast<std::size_t>(t)] = run_output("tool", {std::to_string(t)});
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(t)] = e.what();
      }
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE(t);
    std::string want;
    for (int i = 0; i < 2000; ++i) {
      want += "run " + std::to_string(t) + " line " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(errors[static_cast<std::size_t>(t)], "");
    EXPECT_TRUE(outputs[static_cast<std::size_t>(t)] == want);
  }
}

}  // namespace
