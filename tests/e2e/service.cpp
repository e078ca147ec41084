#include "e2e/service.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/private_network.hpp"
#include "support/wait_until.hpp"

namespace e2e {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool port_answers() {
  test_support::RawClient probe(Service::port);
  return probe.connected();
}

}  // namespace

Service::Service(std::vector<std::pair<std::string, std::string>> env) : env_(std::move(env)) {}

Service::~Service() {
  if (pid_ > 0) stop();
}

pid_t Service::spawn(const std::string& out, const std::string& err) const {
  std::string bin = test_support::env_or("SERVICE_BIN", "");
  // A binary of another architecture (the arm64 tree's) runs under the
  // emulator that SERVICE_EMULATOR names; the service is still this
  // process's child, as the emulator runs it in its own process.
  std::string emulator = test_support::env_or("SERVICE_EMULATOR", "");
  std::string path = test_support::fake_path();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: the scratch directory, the test's environment, output to
  // files, and an end with the test process should that die first.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (own_group_ && ::setpgid(0, 0) != 0) ::_exit(122);
  if (::chdir(dir_.path().c_str()) != 0) ::_exit(120);
  ::setenv("PATH", path.c_str(), 1);
  // The tests' raw requests name the service "x", as clients of a name that
  // the operator added would; a test of the Host rule gives its own list.
  ::setenv("CONTAINER_API_HOSTS", "x", 1);
  for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
  if (fd_limit_ > 0) {
    rlimit limit{fd_limit_, fd_limit_};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(121);
  }
  // Under the emulator the service keeps to one CPU unless the test chose
  // its CPUs: qemu's user mode makes the C library's start of a child a
  // fork, and a fork taken while other threads of the service run in the
  // emulator now and then leaves the child stuck in qemu before its exec
  // (seen as runs that never start when many tests run at once). On one CPU
  // the service has one loop, and its other threads never run beside it.
  const int cpu_limit = cpu_limit_ > 0 ? cpu_limit_ : (emulator.empty() ? 0 : 1);
  if (cpu_limit > 0) {
    cpu_set_t own;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    if (::sched_getaffinity(0, sizeof own, &own) != 0) ::_exit(122);
    int kept = 0;
    // The emulated services of tests run side by side each take the CPU
    // their test runs on now, so that they do not all share the first.
    const int here = cpu_limit_ > 0 ? -1 : ::sched_getcpu();
    if (here >= 0 && CPU_ISSET(here, &own)) {
      CPU_SET(here, &chosen);
      kept = 1;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < cpu_limit; ++cpu) {
      if (CPU_ISSET(cpu, &own)) {
        CPU_SET(cpu, &chosen);
        ++kept;
      }
    }
    if (::sched_setaffinity(0, sizeof chosen, &chosen) != 0) ::_exit(122);
  }
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::dup2(out_fd_ >= 0 ? out_fd_ : o, 1);
  ::dup2(err_fd_ >= 0 ? err_fd_ : e, 2);
  // The service holds only its own descriptors.
  if (o > 2) ::close(o);
  if (e > 2) ::close(e);
  if (emulator.empty()) {
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
  } else {
    ::execl(emulator.c_str(), emulator.c_str(), bin.c_str(), static_cast<char*>(nullptr));
  }
  ::_exit(127);
}

std::string Service::start() {
  if (test_support::env_or("SERVICE_BIN", "").empty()) return "SERVICE_BIN is not set";
  if (port_answers()) {
    // Without a network of its own the test shares the port with the host;
    // the message names who holds it, so that it can be stopped.
    std::string holder = port_holder(port);
    return "port 3000 is taken by " + (holder.empty() ? std::string("another process") : holder) +
           "; the end-to-end tests need it free: stop that process, or run the tests as root, where each "
           "test process gets a network of its own";
  }
  pid_ = spawn(dir_.path() + "/stdout", dir_.path() + "/stderr");
  bool ended = false;
  const bool accepting = test_support::wait_until(
      "the service to accept connections",
      [&] {
        int status;
        ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return ended || port_answers();
      },
      std::chrono::seconds(20));
  if (ended) {
    pid_ = -1;
    return "the service ended at start; standard error: " + err();
  }
  return accepting ? "" : "the service did not accept connections within 20 s";
}

int Service::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  // The service lets its requests end first; a test that left one hanging
  // does not wait for the whole grace time.
  int status = 0;
  if (!test_support::wait_until(
          "the service to exit", [&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return status;
}

int Service::wait_exit(int seconds) {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (!test_support::wait_until(
          "the service to exit", [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
          std::chrono::seconds(seconds))) {
    return -1;
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Service::out() const { return slurp(dir_.path() + "/stdout"); }
std::string Service::err() const { return slurp(dir_.path() + "/stderr"); }

int Service::run_second(std::string& out2, std::string& err2, int seconds) {
  pid_t pid = spawn(dir_.path() + "/stdout2", dir_.path() + "/stderr2");
  int status = 0;
  int code = -1;
  if (test_support::wait_until(
          "the second copy to exit", [&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
          std::chrono::seconds(seconds))) {
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  out2 = slurp(dir_.path() + "/stdout2");
  err2 = slurp(dir_.path() + "/stderr2");
  return code;
}

std::size_t service_tool_slots(int cpu_limit) {
  cpu_set_t own;
  CPU_ZERO(&own);
  int cpus = ::sched_getaffinity(0, sizeof own, &own) == 0 ? CPU_COUNT(&own) : 1;
  if (cpu_limit > 0) cpus = std::min(cpus, cpu_limit);
  // An emulated service keeps to one CPU unless told otherwise (spawn).
  if (cpu_limit <= 0 && !test_support::env_or("SERVICE_EMULATOR", "").empty()) cpus = 1;
  return std::max<std::size_t>(4, 2 * static_cast<std::size_t>(cpus));
}

std::vector<std::pair<pid_t, char>> children_of(pid_t pid) {
  std::vector<std::pair<pid_t, char>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    // A process that ends while its stat is read makes the read fail (and
    // the stream throw); it is nobody's child any more.
    try {
      text.assign(std::istreambuf_iterator<char>(stat), {});
    } catch (const std::ios_base::failure&) {
      continue;
    }
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    std::size_t close = text.rfind(')');
    // Text is empty if the process was gone before its stat could be opened.
    if (close == std::string::npos) continue;
    // From "41 (a) b) S 7 1" this leaves " S 7 1": state S, parent 7.
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) out.emplace_back(std::stoi(name), state);
  }
  return out;
}

test_support::ParsedResponse request(const std::string& raw, bool head) {
  test_support::RawClient client(Service::port);
  client.send(raw);
  return test_support::read_response(client.fd(), head);
}

test_support::ParsedResponse get(const std::string& target) {
  return request("GET " + target + " HTTP/1.1\r\nHost: localhost:3000\r\nConnection: close\r\n\r\n");
}

// The length counts bytes, and an empty body still sends "Content-Length: 0".
test_support::ParsedResponse post(const std::string& target, const std::string& body) {
  return request("POST " + target + " HTTP/1.1\r\nHost: localhost:3000\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace e2e
