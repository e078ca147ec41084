#pragma once

// The process-runner fixture that the process-runner tests share.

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

namespace process_runner_test {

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

  void set_path(const std::string& dirs) const { setenv("PATH", (dirs + ":" + system_path_).c_str(), 1); }

  // Writes an executable file under the scratch directory.
  std::string program(const std::string& relative, const std::string& content, mode_t mode = 0755) const {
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

}  // namespace process_runner_test
