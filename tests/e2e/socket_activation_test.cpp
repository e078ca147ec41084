// The real binary started as systemd starts it through a socket unit: its
// listening sockets passed as descriptors 3 and on, counted by LISTEN_FDS
// for the process LISTEN_PID names.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.hpp"
#include "platform/base/unique_fd.hpp"
#include "support/wait_until.hpp"

namespace e2e {
namespace {

using platform::UniqueFd;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A GET of target on a new connection to addr; the whole answer, read until
// the close (at most 20 s).
std::string get_from(int family, const sockaddr* addr, socklen_t len, const std::string& target) {
  UniqueFd fd(::socket(family, SOCK_STREAM, 0));
  timeval limit{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd.get(), addr, len) != 0) return std::string("connect: ") + std::strerror(errno);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: proxied\r\nConnection: close\r\n\r\n";
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "write failed";
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  return answer;
}

// The socket inodes of the TCP sockets that listen on port, from /proc/net.
std::set<std::string> tcp_listeners_on(std::uint16_t port) {
  std::set<std::string> inodes;
  char hex_port[8];
  std::snprintf(hex_port, sizeof hex_port, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(slurp(table));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == hex_port) inodes.insert(inode);
    }
  }
  return inodes;
}

// The socket inodes that process pid holds.
std::set<std::string> sockets_of(pid_t pid) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// The binary with passed[i] as descriptor 3 + i and LISTEN_FDS counting
// them, in a scratch directory whose docker stand-in writes its environment
// to docker.env and lists no container.
class SocketActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() + "/bin";
    std::filesystem::create_directories(bin_);
    const std::string docker = bin_ + "/docker";
    std::ofstream(docker) << "#!/bin/sh\nenv >\"" << dir_.path() << "/docker.env\"\n";
    ::chmod(docker.c_str(), 0755);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // listen_pid: the process LISTEN_PID names, 0 for the service's own.
  void start(const std::vector<int>& passed, pid_t listen_pid = 0) {
    const std::string service = test_support::env_or("SERVICE_BIN", "");
    // The arm64 tree's binary runs under its emulator, in the same process,
    // so that LISTEN_PID still names it.
    const std::string emulator = test_support::env_or("SERVICE_EMULATOR", "");
    const std::string path = bin_ + ":" + test_support::env_or("PATH", "/usr/bin:/bin");
    const std::string out = dir_.path() + "/out", err = dir_.path() + "/err";
    const std::string count = std::to_string(passed.size());
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::chdir(dir_.path().c_str()) != 0) ::_exit(120);
    // Out of the way of 3 and up first, then into place, close-on-exec off
    // as a service manager passes them.
    std::vector<int> high;
    for (int fd : passed) high.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
    for (std::size_t i = 0; i < high.size(); ++i) {
      if (::dup2(high[i], 3 + static_cast<int>(i)) < 0) ::_exit(121);
    }
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(122);
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("LISTEN_FDS", count.c_str(), 1);
    ::setenv("LISTEN_PID", std::to_string(listen_pid != 0 ? listen_pid : ::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDNAMES", "web:proxy", 1);
    // The requests name the service "proxied", as a reverse proxy in front
    // of the Unix socket would forward its own name, which its operator adds.
    ::setenv("CONTAINER_API_HOSTS", "proxied", 1);
    if (emulator.empty()) {
      ::execl(service.c_str(), service.c_str(), static_cast<char*>(nullptr));
    } else {
      ::execl(emulator.c_str(), emulator.c_str(), service.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }

  // The service's exit status once it ends within 20 s, else -1.
  int wait_exit() {
    int status = 0;
    if (!test_support::wait_until(
            "the service to exit", [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
            std::chrono::seconds(20))) {
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  test_support::TempDir dir_;
  std::string bin_;
  pid_t pid_ = -1;
};

// TCP and Unix sockets passed to it are served, port 3000 is not opened,
// the docker CLI never sees the variables, and a stop signal ends it as
// always.
TEST_F(SocketActivation, ServesThePassedSocketsInPlaceOfPort3000) {
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(::bind(tcp.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(::listen(tcp.get(), 16), 0);
  sockaddr_in tcp_addr{};
  socklen_t len = sizeof tcp_addr;
  ASSERT_EQ(::getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&tcp_addr), &len), 0);
  const sockaddr_un unix_addr = unix_address(dir_.path() + "/proxy.sock");
  UniqueFd local(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_EQ(::bind(local.get(), reinterpret_cast<const sockaddr*>(&unix_addr), sizeof unix_addr), 0);
  ASSERT_EQ(::listen(local.get(), 16), 0);

  start({tcp.get(), local.get()});
  // The sockets listen already: a request waits in their queues until the
  // service takes it.
  const std::string over_tcp = get_from(AF_INET, reinterpret_cast<sockaddr*>(&tcp_addr), sizeof tcp_addr, "/service");
  EXPECT_EQ(over_tcp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << over_tcp;
  EXPECT_TRUE(over_tcp.size() > 6 && over_tcp.compare(over_tcp.size() - 6, 6, "\r\nnull") == 0) << over_tcp;
  const std::string over_unix =
      get_from(AF_UNIX, reinterpret_cast<const sockaddr*>(&unix_addr), sizeof unix_addr, "/service");
  EXPECT_EQ(over_unix.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << over_unix;

  // None of its sockets is one that listens on port 3000.
  const std::set<std::string> on_3000 = tcp_listeners_on(3000);
  for (const std::string& inode : sockets_of(pid_)) EXPECT_EQ(on_3000.count(inode), 0u) << "socket " << inode;
  const std::string env = slurp(dir_.path() + "/docker.env");
  EXPECT_NE(env.find("PATH="), std::string::npos) << "the docker stand-in did not run";
  EXPECT_EQ(env.find("LISTEN_"), std::string::npos) << env;

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0) << slurp(dir_.path() + "/err");
  const std::string out = slurp(dir_.path() + "/out");
  EXPECT_NE(out.find(" | proxied | GET /service\n"), std::string::npos) << out;
}

// What cannot be served ends the start at once, with a line that names it.
TEST_F(SocketActivation, RefusesADescriptorThatIsNoListeningSocket) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  start({read_end.get()});
  EXPECT_EQ(wait_exit(), 1);
  const std::string err = slurp(dir_.path() + "/err");
  EXPECT_NE(err.find(" socket activation: descriptor 3 is not a socket\n"), std::string::npos) << err;
}

// Variables meant for another process leave it as it always is: on port
// 3000, whatever descriptor 3 holds.
TEST(SocketActivationOfAnother, ListensOnPort3000) {
  Service service{{{"LISTEN_FDS", "1"}, {"LISTEN_PID", "1"}}};
  ASSERT_EQ(service.start(), "");
  auto r = get("/service");
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace e2e
