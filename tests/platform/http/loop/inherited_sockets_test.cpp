#include "platform/http/loop/inherited_sockets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace {

using platform::UniqueFd;
using platform::http::take_inherited_sockets;

// Where LISTEN_PID points in a case.
enum class Pid { unset, own, parent };

// What one child saw: the error, how many sockets it took, and for each
// descriptor from 3 on that it was passed whether it is still open,
// close-on-exec and non-blocking afterwards, and the variables left.
struct Seen {
  std::string error;
  std::size_t taken = 0;
  std::string descriptors;  // "3:open,cloexec,nonblock 4:closed ..."
  std::string left;         // the LISTEN_ variables still set, by name
};

std::string describe(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return std::to_string(fd) + ":closed";
  std::string text = std::to_string(fd) + ":open";
  if ((flags & FD_CLOEXEC) != 0) text += ",cloexec";
  if ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) text += ",nonblock";
  return text;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Runs take_inherited_sockets() in a child process that has passed[i] as
// descriptor 3 + i and the given LISTEN_ variables, and reports what it saw.
// The descriptors the child checks afterwards are 3 .. 3 + checked - 1.
Seen run_child(const std::vector<int>& passed, Pid pid, const char* fds, const char* names, int checked) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
  const pid_t child = ::fork();
  if (child == 0) {
    // Out of the way of 3 and up first, then into place.
    const int out = ::fcntl(report[1], F_DUPFD, 500);
    std::vector<int> high;
    for (std::size_t i = 0; i < passed.size(); ++i) high.push_back(::fcntl(passed[i], F_DUPFD, 600));
    // Nothing of the test's own stays below them, so that a descriptor
    // that was not passed is not open either.
    for (int fd = 3; fd < 500; ++fd) ::close(fd);
    // dup2 leaves close-on-exec off, as a service manager passes them.
    for (std::size_t i = 0; i < high.size(); ++i) ::dup2(high[i], 3 + static_cast<int>(i));
    for (int fd : high) ::close(fd);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (pid == Pid::own) ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    if (pid == Pid::parent) ::setenv("LISTEN_PID", std::to_string(::getppid()).c_str(), 1);
    if (fds != nullptr) ::setenv("LISTEN_FDS", fds, 1);
    if (names != nullptr) ::setenv("LISTEN_FDNAMES", names, 1);
    platform::http::InheritedSockets got = take_inherited_sockets();
    std::string text = got.error + "\n" + std::to_string(got.sockets.size()) + "\n";
    // The sockets taken stay open while they are looked at.
    for (int fd = 3; fd < 3 + checked; ++fd) text += describe(fd) + " ";
    text += "\n";
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
      if (std::getenv(name) != nullptr) text += std::string(name) + " ";
    }
    write_all(out, text);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  Seen seen;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (lines.size() < 3) {
    ADD_FAILURE() << "child reported: " << text;
    return seen;
  }
  seen.error = lines[0];
  seen.taken = std::stoul(lines[1]);
  seen.descriptors = lines[2];
  seen.left = lines.size() > 3 ? lines[3] : "";
  return seen;
}

UniqueFd tcp_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

UniqueFd unix_listener(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

// TCP and Unix listening sockets passed to this process are taken, in
// order, made close-on-exec and non-blocking, and their variables go.
TEST(InheritedSockets, TakesEveryListeningSocketPassedToThisProcess) {
  test_support::TempDir dir;
  UniqueFd tcp = tcp_listener();
  UniqueFd tcp6(::socket(AF_INET6, SOCK_STREAM, 0));
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_loopback;
  const bool has_ipv6 =
      ::bind(tcp6.get(), reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0 && ::listen(tcp6.get(), 8) == 0;
  UniqueFd local = unix_listener(dir.path() + "/s.sock");
  std::vector<int> passed = {tcp.get(), local.get()};
  if (has_ipv6) passed.push_back(tcp6.get());
  const std::string count = std::to_string(passed.size());
  Seen seen = run_child(passed, Pid::own, count.c_str(), "web:proxy:web6", static_cast<int>(passed.size()) + 1);
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(seen.taken, passed.size());
  std::string want;
  for (std::size_t i = 0; i < passed.size(); ++i) want += std::to_string(3 + i) + ":open,cloexec,nonblock ";
  want += std::to_string(3 + passed.size()) + ":closed ";
  EXPECT_EQ(seen.descriptors, want);
  EXPECT_EQ(seen.left, "");
}

// Variables meant for another process, or none at all, take nothing and
// leave the descriptors as they were; LISTEN_FDS=0 is nothing passed.
TEST(InheritedSockets, TakesNothingThatIsNotThisProcesss) {
  UniqueFd tcp = tcp_listener();
  struct Case {
    const char* name;
    Pid pid;
    const char* fds;
  } cases[] = {
      {"no variables", Pid::unset, nullptr},
      {"another process's", Pid::parent, "1"},
      {"a count without a process", Pid::unset, "1"},
      {"no descriptors", Pid::own, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen = run_child({tcp.get()}, c.pid, c.fds, "web", 1);
    EXPECT_EQ(seen.error, "");
    EXPECT_EQ(seen.taken, 0u);
    EXPECT_EQ(seen.descriptors, "3:open ");
    EXPECT_EQ(seen.left, "");
  }
}

// What cannot be served is an error that names the descriptor, and nothing
// is taken.
TEST(InheritedSockets, RefusesWhatIsNoListeningStreamSocket) {
  UniqueFd tcp = tcp_listener();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd connected(pair[0]), other_end(pair[1]);
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  UniqueFd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
  UniqueFd unbound(::socket(AF_INET, SOCK_STREAM, 0));
  struct Case {
    const char* name;
    std::vector<int> passed;
    const char* fds;
    std::string error;
  } cases[] = {
      {"a count that is no number",
       {tcp.get()},
       "one",
       "socket activation: LISTEN_FDS=one is not a number of descriptors"},
      {"a negative count", {tcp.get()}, "-1", "socket activation: LISTEN_FDS=-1 is not a number of descriptors"},
      {"a connected socket",
       {tcp.get(), connected.get()},
       "2",
       "socket activation: descriptor 4 is a socket that does not listen"},
      {"a TCP socket that does not listen",
       {unbound.get()},
       "1",
       "socket activation: descriptor 3 is a socket that does not listen"},
      {"a datagram socket", {udp.get()}, "1", "socket activation: descriptor 3 is not a stream socket"},
      {"a pipe", {pipe_read.get()}, "1", "socket activation: descriptor 3 is not a socket"},
      {"fewer descriptors than counted", {tcp.get()}, "2", "socket activation: descriptor 4 is not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen = run_child(c.passed, Pid::own, c.fds, nullptr, 0);
    EXPECT_EQ(seen.error, c.error);
    EXPECT_EQ(seen.taken, 0u);
    EXPECT_EQ(seen.left, "");
  }
}

}  // namespace
