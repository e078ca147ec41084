#include "platform/process/process_runner.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/sys_error.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/locals/fiber_locals.hpp"
#include "platform/fiber/ready_wait.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/child_start.hpp"
#include "platform/process/output_pipe.hpp"
#include "platform/process/run_slots.hpp"

extern char** environ;

namespace platform {

ProcessError::ProcessError(const std::string& text, std::string standard_error, bool retry_later, Untried untried)
    : std::runtime_error(text),
      standard_error_(std::make_shared<const std::string>(std::move(standard_error))),
      retry_later_(retry_later),
      untried_(untried) {}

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

// Reads both streams until both are at end of file, waiting through
// wait_ready for whichever has something, so a child that fills one pipe
// while this side waits on the other never stalls.
void gather(OutputPipe& out, OutputPipe& err) {
  OutputPipe* const streams[] = {&out, &err};
  for (;;) {
    pollfd fds[2];
    OutputPipe* owners[2];
    std::size_t count = 0;
    for (OutputPipe* s : streams) {
      if (!s->open()) continue;
      fds[count] = pollfd{s->fd().get(), POLLIN, 0};
      owners[count++] = s;
    }
    if (count == 0) return;
    if (wait_ready(std::span(fds, count)) < 0) {
      if (errno == EINTR) continue;
      throw ProcessError("read output: " + sys_error_text(errno));
    }
    // Every open pipe is read after a wake-up, not only the ones that
    // woke it: a child that wrote and ended meanwhile has closed both, and
    // both ends of file are seen now rather than after another wait.
    for (std::size_t i = 0; i < count; ++i) owners[i]->drain();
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

  // Only so many tool runs go at once, and only so many wait; a run waits
  // its turn, and one whose client has gone meanwhile never starts.
  RunSlots& slots = tool_run_slots();
  switch (slots.acquire(fiber_local<ClientSocket>().fd)) {
    case RunSlots::Turn::granted: break;
    case RunSlots::Turn::gone:
      throw ProcessError("fork/exec " + path + ": the client went away while the run waited for its turn", {}, false,
                         Untried::client_left);
    case RunSlots::Turn::refused:
      throw ProcessError("fork/exec " + path + ": the server is short of descriptors; the run did not start", {}, true);
    case RunSlots::Turn::stopping:
      throw ProcessError("fork/exec " + path + ": the server is stopping; the run did not start", {}, true,
                         Untried::stopping);
    case RunSlots::Turn::full:
      throw ProcessError("fork/exec " + path + ": too many runs wait for their turn; the run did not start", {}, true,
                         Untried::queue_full);
  }
  struct SlotHeld {
    RunSlots& slots;
    ~SlotHeld() { slots.release(); }
  } slot{slots};

  // The child is declared before the pipes, so that however this call ends
  // the pipes close before the child is waited for.
  ChildProcess child;
  OutputPipe output(std::numeric_limits<std::size_t>::max());
  OutputPipe errors(kept_error_bytes);
  UniqueFd output_end;
  UniqueFd errors_end;
  if (int err = output.open_pipe(output_end)) fail_to_start(path, err);
  if (int err = errors.open_pipe(errors_end)) fail_to_start(path, err);

  // A step that failed on the way to the program (its execve most often)
  // is reported as a start that failed, not as an exit of the program.
  const ChildPlan plan{path.c_str(), argv.data(), environ, output_end.get(), errors_end.get()};
  pid_t pid = -1;
  if (int err = start_child(plan, pid)) fail_to_start(path, err);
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
