// The GNU extensions of <spawn.h> and <string.h> are needed below; g++
// defines this already, other compilers may not.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include "platform/process_runner.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error_text.hpp"

extern char** environ;

namespace platform {

namespace {

std::string signal_text(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

[[noreturn]] void fail_to_start(const std::string& path, int err) {
  throw ProcessError("fork/exec " + path + ": " + error_text(err));
}

// Owns what one run holds open: the read end of the output pipe and, once
// started, the child. Whatever way the run ends, the pipe is closed first (so
// a child still writing gets EPIPE rather than blocking) and the child is
// reaped.
class RunningChild {
 public:
  explicit RunningChild(int read_fd) : read_fd_(read_fd) {}
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild() {
    close_pipe();
    if (pid_ > 0) wait();
  }

  int read_fd() const { return read_fd_; }
  void started(pid_t pid) { pid_ = pid; }

  void close_pipe() {
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = -1;
  }

  // Waits for the child once and gives its wait status.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  int read_fd_;
  pid_t pid_ = -1;
};

// Closes a descriptor unless it was handed over.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Sets up the child's descriptors: the pipe's write end as standard output,
// /dev/null as standard input and standard error, and nothing else. The
// dup2 comes first so that a pipe end that landed on 0 or 2 (when this
// process runs with those closed) is moved before it is replaced.
int prepare_descriptors(FileActions& fa, int write_fd) {
  if (!fa.ok()) return ENOMEM;
  if (int err = ::posix_spawn_file_actions_adddup2(fa.get(), write_fd, STDOUT_FILENO)) return err;
  if (int err = ::posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null",
                                                    O_RDONLY, 0)) {
    return err;
  }
  if (int err = ::posix_spawn_file_actions_addopen(fa.get(), STDERR_FILENO, "/dev/null",
                                                    O_WRONLY, 0)) {
    return err;
  }
  return ::posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1);
}

// The child starts with every signal at its default action and none
// blocked, whatever this process ignores (SIGPIPE, typically) or the calling
// thread blocks.
int prepare_signals(SpawnAttr& attr) {
  if (!attr.ok()) return ENOMEM;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  if (int err = ::posix_spawnattr_setsigdefault(attr.get(), &all)) return err;
  if (int err = ::posix_spawnattr_setsigmask(attr.get(), &none)) return err;
  return ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// Reads fd until end of file. The buffer starts small, as most output is,
// and doubles only once a read has filled it, so that a short output costs
// neither a large allocation nor the clearing and copying of one.
std::string read_all(int fd) {
  constexpr std::size_t first_size = 4096;
  std::string out(first_size, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw ProcessError("read output: " + error_text(errno));
    }
  }
  out.resize(used);
  return out;
}

}  // namespace

std::string look_path(std::string_view name) {
  std::string wanted(name);
  if (wanted.find('/') != std::string::npos) {
    if (is_executable_file(wanted)) return wanted;
    struct stat st {};
    int err = ::stat(wanted.c_str(), &st) != 0 ? errno : EACCES;
    throw ProcessError("exec: \"" + wanted + "\": " + error_text(err));
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "";
  if (!dirs.empty() && !wanted.empty()) {
    std::size_t pos = 0;
    for (;;) {
      std::size_t end = dirs.find(':', pos);
      std::string_view dir = dirs.substr(pos, end == std::string_view::npos ? end : end - pos);
      std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
      candidate += '/';
      candidate += wanted;
      if (is_executable_file(candidate)) return candidate;
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
  }
  throw ProcessError("exec: \"" + wanted + "\": executable file not found in $PATH");
}

std::string run_output(std::string_view name, const std::vector<std::string>& args) {
  const std::string path = look_path(name);

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.emplace_back(name);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_to_start(path, errno);
  RunningChild child(fds[0]);
  OwnedFd write_end(fds[1]);

  FileActions fa;
  SpawnAttr attr;
  if (int err = prepare_descriptors(fa, write_end.get())) fail_to_start(path, err);
  if (int err = prepare_signals(attr)) fail_to_start(path, err);

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (err != 0) fail_to_start(path, err);
  child.started(pid);
  // Only the child may hold the write end, or the read would never see EOF.
  write_end.reset();

  std::string output = read_all(child.read_fd());
  child.close_pipe();
  int status = child.wait();

  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return output;
    throw ProcessError("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) throw ProcessError("signal: " + signal_text(WTERMSIG(status)));
  throw ProcessError("wait status " + std::to_string(status));
}

}  // namespace platform
