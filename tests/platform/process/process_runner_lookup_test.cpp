// Finding the program on PATH, and the errors of starting it.

#include <string>
#include <vector>

#include "platform/process/process_runner_fixture.hpp"

namespace process_runner_test {

TEST_F(ProcessRunner, NotFound) {
  const std::string want = "exec: \"docker\": executable file not found in $PATH";
  EXPECT_EQ(error_of([&] { look_path("docker"); }), want);
  EXPECT_EQ(error_of([&] { run_output("docker", {}); }), want);

  unsetenv("PATH");
  EXPECT_EQ(error_of([&] { look_path("docker"); }), want);
  setenv("PATH", "", 1);
  EXPECT_EQ(error_of([&] { look_path("docker"); }), want);
  EXPECT_EQ(error_of([&] { look_path(""); }), "exec: \"\": executable file not found in $PATH");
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
  EXPECT_EQ(error_of([&] { look_path("docker"); }), "exec: \"docker\": executable file not found in $PATH");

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
  EXPECT_EQ(error_of([&] { run_output("garbage", {}); }), "fork/exec " + path + ": exec format error");
}

// A program that cannot be started is told apart from one that started and
// ended with the status a failed start has: the first names the start's
// error, the second only its exit status.
TEST_F(ProcessRunner, AStartThatFailsIsNotAProgramThatExits127) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // with <path> for the program's path
  };
  const std::vector<Case> cases = {
      {"nointerpreter", "#!/no/such/interpreter\n", "fork/exec <path>: no such file or directory"},
      {"dirinterpreter", "#!/\n", "fork/exec <path>: permission denied"},
      {"exits127", "#!/bin/sh\nexit 127\n", "exit status 127"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string path = program("bin/" + k.name, k.body);
    std::string expected = k.error;
    if (std::size_t at = expected.find("<path>"); at != std::string::npos) expected.replace(at, 6, path);
    EXPECT_EQ(error_of([&] { run_output(k.name, {}); }), expected);
    // The same program started again gives the same answer: nothing of the
    // earlier start is left over.
    EXPECT_EQ(error_of([&] { run_output(k.name, {}); }), expected);
  }
}

TEST_F(ProcessRunner, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may execute any file with an execute bit";
  // Only others may execute it, so its owner may not.
  std::string path = program("bin/locked", "#!/bin/sh\necho no\n", 0641);
  EXPECT_EQ(error_of([&] { run_output("locked", {}); }), "fork/exec " + path + ": permission denied");
}

}  // namespace process_runner_test
