// The process-spawn limit: on each of N threads, starts the program with
// posix_spawn, reads its standard output and standard error whole through
// a pipe each and waits for it, over and over for the given seconds. Prints
// one JSON line with the spawns per second and the latency of one spawn.
//
//   spawn_anchor PROGRAM THREADS SECONDS

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

struct ThreadResult {
  std::vector<std::uint32_t> latencies_us;
  std::size_t failures = 0;
};

// The peak resident memory of this process in KiB (VmHWM), or -1 when
// /proc does not say. Unlike getrusage's ru_maxrss it starts anew at exec,
// so the memory of the process that started this one does not count.
long peak_rss_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return -1;
  long kib = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) {
      kib = std::strtol(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return kib;
}

// Reads what the pipe holds now into output; false once it is at end of
// file (or failed), when it is closed.
bool drain(int& fd, std::string& output) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buffer) return true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return true;
    } else {
      ::close(fd);
      fd = -1;
      return false;
    }
  }
}

// One run of the program, its standard output and standard error each read
// whole through a pipe of its own, as the service reads them; false when it
// could not be run to a clean end.
bool spawn_once(const char* program, char* const* argv, std::string& output, std::string& errors) {
  int out[2];
  int err_pipe[2];
  if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err_pipe[1]);
  int fds[2] = {out[0], err_pipe[0]};
  if (err != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  output.clear();
  errors.clear();
  std::string* into[2] = {&output, &errors};
  // Both pipes are watched at once, so a child that fills one while this
  // side waits on the other never stalls.
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd watched[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0 && watched[i].revents != 0) drain(fds[i], *into[i]);
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !output.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PROGRAM THREADS SECONDS\n", argv[0]);
    return 2;
  }
  const char* program = argv[1];
  const int threads = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  if (threads <= 0 || seconds <= 0) {
    std::fprintf(stderr, "spawn_anchor: THREADS and SECONDS must be positive\n");
    return 2;
  }
  // The same arguments the service passes to its tool.
  std::vector<std::string> args = {"docker", "container", "ls", "--format", "'{{.Image}} {{.Names}}'", "-a"};
  std::vector<char*> child_argv;
  for (std::string& a : args) child_argv.push_back(a.data());
  child_argv.push_back(nullptr);

  std::vector<ThreadResult> results(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  std::atomic<bool> go{false};
  const auto start = clock_type::now();
  const auto deadline =
      start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
  for (ThreadResult& result : results) {
    workers.emplace_back([&, out = &result] {
      while (!go.load()) std::this_thread::yield();
      std::string output;
      std::string errors;
      out->latencies_us.reserve(1 << 16);
      for (;;) {
        const auto begin = clock_type::now();
        if (begin >= deadline) break;
        if (!spawn_once(program, child_argv.data(), output, errors)) ++out->failures;
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - begin);
        out->latencies_us.push_back(static_cast<std::uint32_t>(took.count()));
      }
    });
  }
  go.store(true);
  for (std::thread& t : workers) t.join();
  const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();

  std::vector<std::uint32_t> all;
  std::size_t failures = 0;
  for (const ThreadResult& r : results) {
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    failures += r.failures;
  }
  if (all.empty()) {
    std::fprintf(stderr, "spawn_anchor: no spawn finished\n");
    return 1;
  }
  std::sort(all.begin(), all.end());
  auto percentile = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
  std::printf(
      "{\"spawns\":%zu,\"failures\":%zu,\"seconds\":%.3f,\"rate\":%.1f,\"p50_us\":%u,\"p99_us\":%u,"
      "\"max_rss_kib\":%ld}\n",
      all.size(), failures, elapsed, static_cast<double>(all.size()) / elapsed, percentile(0.50), percentile(0.99),
      peak_rss_kib());
  return failures == 0 ? 0 : 1;
}
