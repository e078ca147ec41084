// A run's input, output pipes, waits, descriptors, environment and concurrency.

#include "platform/process/process_runner_fixture.hpp"

#include <functional>

namespace process_runner_test {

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
  script("tool",
         "printf 'to-stderr\\n\\001' >&2; readlink /proc/$$/fd/2; echo to-stdout; "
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

// Each wake-up reads both pipes, also the one that did not wake it: a
// silent stream that is still open stays open, and what it says later, on
// either stream, is kept in order. The child's pauses are its own pace, so
// that one stream is silent while the other speaks; nothing waits on them.
TEST_F(ProcessRunner, StreamsThatTakeTurnsAreGatheredWhole) {
  script("tool",
         "echo out-1; sleep 0.1; echo err-1 >&2; sleep 0.1; echo out-2; exec >&-; sleep 0.1; echo err-2 >&2; "
         "exit \"$1\"");
  auto failure = failure_of([&] { run_output("tool", {"5"}); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(std::string(failure->what()), "exit status 5");
  EXPECT_EQ(failure->standard_error(), "err-1\nerr-2\n");
  EXPECT_EQ(run_output("tool", {"0"}), "out-1\nout-2\n");
}

// The child's standard output and error are blocking, as programs expect
// them to be, however this side reads its ends of the pipes.
TEST_F(ProcessRunner, ChildStreamsAreBlocking) {
  script("tool", "cat /proc/$$/fdinfo/1 /proc/$$/fdinfo/2");
  std::istringstream info(run_output("tool", {}));
  std::vector<unsigned long> flags;
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("flags:", 0) == 0) flags.push_back(std::stoul(line.substr(6), nullptr, 8));
  }
  ASSERT_EQ(flags.size(), 2u);
  for (unsigned long f : flags) {
    EXPECT_EQ(f & O_NONBLOCK, 0u) << std::oct << f;
    EXPECT_EQ(f & O_ACCMODE, static_cast<unsigned long>(O_WRONLY)) << std::oct << f;
  }
}

TEST_F(ProcessRunner, BothPipesFullAtOnce) {
  // A child that writes a mebibyte to one stream before it touches the other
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
  explicit RecordingWaiter(Mode mode = Mode::poll) : mode_(mode) { platform::set_thread_ready_waiter(this); }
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
      if (on_wait) on_wait(what);
    }
    if (mode_ == Mode::throw_error) throw std::runtime_error("fiber cancelled");
    if (mode_ == Mode::fail_with_errno) {
      errno = ENOMEM;
      return -1;
    }
    return ::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1);
  }
  void yield() override { ++yields; }
  // A loop's fiber sleeps on the loop's timer; here the thread does,
  // counted.
  void sleep_for(std::chrono::milliseconds time) noexcept override {
    ++sleeps;
    if (on_sleep) on_sleep();
    std::this_thread::sleep_for(time);
  }

  // Told of each descriptor waited for (what it is) and of each sleep.
  std::function<void(const std::string& what)> on_wait;
  std::function<void()> on_sleep;
  std::vector<Seen> seen;
  int yields = 0;
  int sleeps = 0;

 private:
  Mode mode_;
};

// Makes the file at path, which a child of until_gate waits for.
void open_gate(const std::string& path) { ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }

// A script's wait for the file its first argument names, for at most 30 s.
constexpr const char* until_gate = "n=0; while [ ! -e \"$1\" ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n + 1)); done";

TEST_F(ProcessRunner, EveryWaitGoesThroughTheThreadsWaiter) {
  // The child closes both streams and lives on until the runner waits for
  // its end, so that end is waited for apart from theirs.
  script("tool", std::string("echo out; echo err >&2; exec >&- 2>&-; ") + until_gate);
  const std::string gate = dir_.path() + "/waited";
  RecordingWaiter waiter;
  waiter.on_wait = [&](const std::string& what) {
    if (what == "anon_inode:[pidfd]") open_gate(gate);
  };
  EXPECT_EQ(run_output("tool", {gate}), "out\n");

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
  // The child outlives the failed wait: it ends only once the runner has
  // slept between two looks at it.
  script("tool", std::string("echo out; ") + until_gate + "; echo more");
  {
    RecordingWaiter waiter(RecordingWaiter::Mode::throw_error);
    const std::string gate = dir_.path() + "/slept-after-throw";
    waiter.on_sleep = [&] { open_gate(gate); };
    try {
      run_output("tool", {gate});
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "fiber cancelled");
    }
  }
  {
    RecordingWaiter waiter(RecordingWaiter::Mode::fail_with_errno);
    const std::string gate = dir_.path() + "/slept-after-failure";
    waiter.on_sleep = [&] { open_gate(gate); };
    EXPECT_EQ(error_of([&] { run_output("tool", {gate}); }), "read output: cannot allocate memory");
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

}  // namespace process_runner_test
