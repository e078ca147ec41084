#include "platform/http/loop/inherited_sockets.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/base/sys_error.hpp"

namespace platform::http {

namespace {

// The first descriptor a service manager passes; the ones below it are the
// standard streams.
constexpr int first_passed_fd = 3;

// A whole decimal number, or nothing.
std::optional<long> decimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  long value = 0;
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc{} || end != view.data() + view.size() || value < 0) return std::nullopt;
  return value;
}

// Why fd cannot be served as a listening socket, or empty.
std::string unfit(int fd) {
  const std::string name = "descriptor " + std::to_string(fd);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return name + " is not open";
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0) return name + " is not a socket";
  if (value != SOCK_STREAM) return name + " is not a stream socket";
  len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0) return name + ": " + sys_error_text(errno);
  if (value != AF_INET && value != AF_INET6 && value != AF_UNIX) return name + " is neither TCP nor a Unix socket";
  len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || value == 0)
    return name + " is a socket that does not listen";
  return {};
}

// Makes fd close-on-exec and non-blocking; an error text, or empty.
std::string prepare(int fd) {
  const std::string name = "descriptor " + std::to_string(fd);
  const int fd_flags = ::fcntl(fd, F_GETFD);
  if (fd_flags < 0 || ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0) return name + ": " + sys_error_text(errno);
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0) return name + ": " + sys_error_text(errno);
  return {};
}

}  // namespace

InheritedSockets take_inherited_sockets() {
  InheritedSockets taken;
  const std::optional<long> pid = decimal(std::getenv("LISTEN_PID"));
  const char* count_text = std::getenv("LISTEN_FDS");
  const std::string count_copy = count_text != nullptr ? count_text : "";
  const bool present = count_text != nullptr;
  const std::optional<long> count = decimal(count_text);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Variables meant for another process (a parent that was passed them and
  // did not remove them) are no one's here.
  if (!present || !pid || *pid != static_cast<long>(::getpid())) return taken;
  if (!count || *count > std::numeric_limits<int>::max() - first_passed_fd) {
    taken.error = "socket activation: LISTEN_FDS=" + count_copy + " is not a number of descriptors";
    return taken;
  }
  const int last = first_passed_fd + static_cast<int>(*count);
  // Every passed descriptor is this process's to close, also when one of
  // them cannot be served.
  for (int fd = first_passed_fd; fd < last; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) taken.sockets.emplace_back(fd);
  }
  for (int fd = first_passed_fd; fd < last && taken.error.empty(); ++fd) {
    std::string why = unfit(fd);
    if (why.empty()) why = prepare(fd);
    if (!why.empty()) taken.error = "socket activation: " + why;
  }
  if (!taken.error.empty()) taken.sockets.clear();
  return taken;
}

}  // namespace platform::http
