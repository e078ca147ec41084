// The GNU extensions of <spawn.h> and <string.h> are needed below; g++
// defines this already, other compilers may not.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include "platform/process/process_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <limits>
#include <memory>
#include <span>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/sys_error.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/fiber/fiber_locals.hpp"
#include "platform/fiber/ready_wait.hpp"
#include "platform/process/run_slots.hpp"

extern char** environ;

namespace platform {

ProcessError::ProcessError(const std::string& text, std::string standard_error, bool retry_later)
    : std::runtime_error(text),
      standard_error_(std::make_shared<const std::string>(std::move(standard_error))),
      retry_later_(retry_later) {}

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
  // Out of descriptors or memory, the same run may well start later.
  const bool retry_later = err == EMFILE || err == ENFILE || err == ENOMEM || err == EAGAIN;
  throw ProcessError("fork/exec " + path + ": " + sys_error_text(err), {}, retry_later);
}

// How long a child without a pidfd is left between two looks with WNOHANG.
constexpr std::chrono::milliseconds reap_interval{10};

// True when an open failed for want of a descriptor, and a connection was
// shed for one more try.
bool shed_after(int error) {
  return (error == EMFILE || error == ENFILE) && shed_for_descriptor();
}

// The child of one run, once started. It is always waited for: by wait() on
// the way to a result, else by the destructor. Neither blocks the loop: a
// fiber waits on the child's pidfd, or without one looks now and then.
// By the destructor's time the pipes are closed, so a child still writing
// gets EPIPE and ends.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    try {
      wait();
      return;
    } catch (...) {
      // A wait that failed on the way: the child is looked at below. One
      // that wait() gave up is no child of this process any more.
    }
    while (pid_ > 0) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_ || (got < 0 && errno != EINTR)) {
        reaped(status);
        return;
      }
      sleep_for(reap_interval);
    }
  }

  void started(pid_t pid) { pid_ = pid; }

  // Waits until the child has ended and gives its wait status. While it
  // runs, only wait_ready waits, on the child's pidfd, which is opened only
  // then: most children have ended by the time their pipes close. Until it
  // is waited for, the child's pid cannot pass to another process.
  int wait() {
    bool pidfd_tried = false;
    for (;;) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) return reaped(status);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        int err = errno;
        pid_ = -1;
        throw ProcessError("wait: " + sys_error_text(err));
      }
      if (pidfd_.get() < 0 && !pidfd_tried) {
        pidfd_tried = true;
        open_pidfd();
      }
      if (pidfd_.get() < 0) {
        // Without a pidfd (an old kernel, no descriptor left even after
        // shedding) the child is looked at again a little later.
        sleep_for(reap_interval);
        continue;
      }
      pollfd ended{pidfd_.get(), POLLIN, 0};
      if (wait_ready(std::span(&ended, 1)) < 0 && errno != EINTR) pidfd_.reset();
    }
  }

 private:
  // Called through syscall(2): Debian 12's <sys/pidfd.h> declares
  // pidfd_open without C linkage.
  void open_pidfd() {
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pidfd_.get() < 0 && shed_after(errno)) {
      pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    }
  }

  int reaped(int status) {
    pid_ = -1;
    pidfd_.reset();
    return status;
  }

  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

// The read end of one of the child's pipes and what came through it. At
// most limit bytes are kept; the rest is read and dropped.
class Stream {
 public:
  explicit Stream(std::size_t limit) : limit_(limit) {}

  UniqueFd& fd() { return fd_; }
  bool open() const { return fd_.get() >= 0; }

  // Reads what the pipe holds now; closes it at end of file. What is kept
  // goes into pieces that start small, as most output is, and double up to
  // piece_size: a short output costs no large allocation, and a long one is
  // never copied whole while the loop waits.
  void drain() {
    char dropped[4096];
    for (;;) {
      char* into = dropped;
      std::size_t room = sizeof dropped;
      if (used_ < limit_) {
        if (pieces_.empty() || pieces_.back().used == pieces_.back().size) add_piece();
        Piece& last = pieces_.back();
        into = last.bytes.get() + last.used;
        room = last.size - last.used;
      }
      ssize_t n = ::read(fd_.get(), into, room);
      if (n > 0) {
        if (into != dropped) {
          used_ += static_cast<std::size_t>(n);
          pieces_.back().used += static_cast<std::size_t>(n);
        }
        // A short read has most likely emptied the pipe.
        if (static_cast<std::size_t>(n) < room) return;
      } else if (n == 0) {
        fd_.reset();
        return;
      } else if (errno == EAGAIN) {
        return;
      } else if (errno != EINTR) {
        throw ProcessError("read output: " + sys_error_text(errno));
      }
    }
  }

  // Everything kept, in one string. The pieces of a long output are joined
  // one at a time, each freed once copied, and the loop serves its other
  // connections in between.
  std::string take() {
    std::string out;
    out.reserve(used_);
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      out.append(pieces_[i].bytes.get(), pieces_[i].used);
      pieces_[i].bytes.reset();
      if (i + 1 < pieces_.size()) yield_to_loop();
    }
    pieces_.clear();
    return out;
  }

 private:
  static constexpr std::size_t first_size = 4096;
  static constexpr std::size_t piece_size = 1024 * 1024;

  struct Piece {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t used = 0;
  };

  void add_piece() {
    std::size_t size = pieces_.empty() ? first_size : std::min(pieces_.back().size * 2, piece_size);
    size = std::min(size, limit_ - used_);
    pieces_.push_back(Piece{std::make_unique_for_overwrite<char[]>(size), size, 0});
  }

  UniqueFd fd_;
  std::vector<Piece> pieces_;
  std::size_t used_ = 0;
  std::size_t limit_;
};

// Opens a pipe for one of the child's streams: the read end non-blocking
// for this process, the write end as the child expects its standard streams
// to be, blocking. Both are close-on-exec (the child gets its own copy by
// dup2). Gives 0 or an error number.
int open_pipe(Stream& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Out of descriptors, two connections are shed for one try more: one
    // for each end.
    if (!shed_after(errno)) return errno;
    shed_for_descriptor();
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  }
  read_end.fd().reset(fds[0]);
  write_end.reset(fds[1]);
  // The two ends are separate open files, so this leaves the read end as it is.
  int flags = ::fcntl(write_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(write_end.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  // A write end on 0, 1 or 2 (this process runs with those closed) moves
  // up, so that one dup2 in the child cannot replace the other's source.
  if (write_end.get() <= STDERR_FILENO) {
    int moved = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    write_end.reset(moved);
  }
  return 0;
}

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

// Sets up the child's descriptors: the pipes' write ends as standard output
// and standard error, /dev/null as standard input, and nothing else.
int prepare_descriptors(FileActions& fa, int out_fd, int err_fd) {
  if (!fa.ok()) return ENOMEM;
  if (int err = ::posix_spawn_file_actions_adddup2(fa.get(), out_fd, STDOUT_FILENO)) return err;
  if (int err = ::posix_spawn_file_actions_adddup2(fa.get(), err_fd, STDERR_FILENO)) return err;
  if (int err = ::posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null",
                                                    O_RDONLY, 0)) {
    return err;
  }
  return ::posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1);
}

// The child starts with every signal at its default action and none
// blocked, whatever this process ignores (SIGPIPE, typically) or the calling
// thread blocks. It leads a process group of its own, so that a signal to the
// service's group (a terminal's Ctrl-C) never ends a tool run half way: only
// the service decides when its children end.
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
  if (int err = ::posix_spawnattr_setpgroup(attr.get(), 0)) return err;
  return ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

// Reads both streams until both are at end of file, waiting through
// wait_ready for whichever has something, so a child that fills one pipe
// while this side waits on the other never stalls.
void gather(Stream& out, Stream& err) {
  Stream* const streams[] = {&out, &err};
  for (;;) {
    pollfd fds[2];
    Stream* owners[2];
    std::size_t count = 0;
    for (Stream* s : streams) {
      if (!s->open()) continue;
      fds[count] = pollfd{s->fd().get(), POLLIN, 0};
      owners[count++] = s;
    }
    if (count == 0) return;
    if (wait_ready(std::span(fds, count)) < 0) {
      if (errno == EINTR) continue;
      throw ProcessError("read output: " + sys_error_text(errno));
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (fds[i].revents != 0) owners[i]->drain();
    }
  }
}

}  // namespace

std::string look_path(std::string_view name) {
  std::string wanted(name);
  if (wanted.find('/') != std::string::npos) {
    if (is_executable_file(wanted)) return wanted;
    struct stat st {};
    int err = ::stat(wanted.c_str(), &st) != 0 ? errno : EACCES;
    throw ProcessError("exec: \"" + wanted + "\": " + sys_error_text(err));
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

  // Only so many tool runs go at once; a run waits its turn, and one whose
  // client has gone meanwhile never starts.
  RunSlots& slots = tool_run_slots();
  switch (slots.acquire(fiber_locals().client_fd)) {
    case RunSlots::Turn::granted:
      break;
    case RunSlots::Turn::gone:
      throw ProcessError("fork/exec " + path + ": the client went away while the run waited for its turn");
    case RunSlots::Turn::refused:
      throw ProcessError("fork/exec " + path + ": the server is short of descriptors; the run did not start", {},
                         true);
  }
  struct SlotHeld {
    RunSlots& slots;
    ~SlotHeld() { slots.release(); }
  } slot{slots};

  // The child is declared first, so that however this call ends the pipes
  // close before it is waited for.
  Child child;
  Stream output(std::numeric_limits<std::size_t>::max());
  Stream errors(kept_error_bytes);
  UniqueFd output_end;
  UniqueFd errors_end;
  if (int err = open_pipe(output, output_end)) fail_to_start(path, err);
  if (int err = open_pipe(errors, errors_end)) fail_to_start(path, err);

  FileActions fa;
  SpawnAttr attr;
  if (int err = prepare_descriptors(fa, output_end.get(), errors_end.get())) fail_to_start(path, err);
  if (int err = prepare_signals(attr)) fail_to_start(path, err);

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (err != 0) fail_to_start(path, err);
  child.started(pid);
  // Only the child may hold the write ends, or the reads would never see EOF.
  output_end.reset();
  errors_end.reset();

  gather(output, errors);
  int status = child.wait();

  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return output.take();
    throw ProcessError("exit status " + std::to_string(code), errors.take());
  }
  if (WIFSIGNALED(status)) {
    throw ProcessError("signal: " + signal_text(WTERMSIG(status)), errors.take());
  }
  throw ProcessError("wait status " + std::to_string(status), errors.take());
}

}  // namespace platform
