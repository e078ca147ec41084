#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace e2e {

// The real binary, started on port 3000 in a scratch working directory with
// the fake docker first on PATH. Stopped (and waited for) when it dies.
class Service {
 public:
  static constexpr std::uint16_t port = 3000;

  // env: extra variables for the service (and so for the fake docker CLI).
  // CONTAINER_API_HOSTS is "x" unless env sets it.
  explicit Service(std::vector<std::pair<std::string, std::string>> env = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the binary and waits until it accepts; returns an explanation of
  // why not, or empty. A port that is taken before the start is reported as
  // such, with the process that holds it, never silently shared.
  std::string start();
  // Ends the process with SIGTERM and waits for it (with SIGKILL after 5 s);
  // returns its wait status.
  int stop();
  // Waits for the process to end by itself; returns its exit code or -1.
  int wait_exit(int seconds);

  // Caps the descriptors the service may hold (RLIMIT_NOFILE) from the next
  // start on; 0, the default, leaves the limit as it is.
  void limit_descriptors(rlim_t count) { fd_limit_ = count; }
  // Gives the service fd as its standard output from the next start on, in
  // place of the file that out() reads.
  void output_to(int fd) { out_fd_ = fd; }
  // The same for standard error, in place of the file that err() reads.
  void errors_to(int fd) { err_fd_ = fd; }
  // From the next start on, the service leads a process group of its own
  // (as a shell's foreground job would), so that a signal to that whole
  // group reaches the service and its children but not the test.
  void own_process_group() { own_group_ = true; }
  // Lets the service run on the first count CPUs this process may use from
  // the next start on, so that what it sizes by its CPUs (loops, tool runs)
  // is the same on every machine; 0, the default, leaves them as they are.
  void limit_cpus(int count) { cpu_limit_ = count; }
  // The running process, or -1.
  pid_t pid() const { return pid_; }

  const test_support::TempDir& dir() const { return dir_; }
  std::string out() const;  // what it wrote to standard output so far
  std::string err() const;  // and to standard error

  // Starts a second copy of the binary in the same directory, waits for it
  // to end and returns its exit code; its output lands in out2/err2.
  int run_second(std::string& out2, std::string& err2, int seconds);

 private:
  pid_t spawn(const std::string& out, const std::string& err) const;

  test_support::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> env_;
  pid_t pid_ = -1;
  rlim_t fd_limit_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool own_group_ = false;
  int cpu_limit_ = 0;
};

// How many tool runs a service started from this process lets go at once,
// as it sizes them from the CPUs it gets (this process's, at most cpu_limit
// of them when that is above 0, as Service::limit_cpus gives): twice their
// count, at least 4.
std::size_t service_tool_slots(int cpu_limit = 0);

// The processes whose parent is pid, with their state letters ('Z' for a
// zombie), read from /proc.
std::vector<std::pair<pid_t, char>> children_of(pid_t pid);

// Sends raw bytes on a new connection and reads one response.
test_support::ParsedResponse request(const std::string& raw, bool head = false);
// A GET or POST with an empty body on a new connection.
test_support::ParsedResponse get(const std::string& target);
test_support::ParsedResponse post(const std::string& target, const std::string& body = "");

}  // namespace e2e
