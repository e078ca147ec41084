#include "platform/http/loop/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "platform/base/console.hpp"
#include "platform/base/sys_error.hpp"

namespace platform::http {

namespace {

constexpr std::chrono::milliseconds first_retry_delay{5};
constexpr std::chrono::milliseconds max_retry_delay{1000};

// The wait as a number and a unit: 5ms, 640ms, 1s.
std::string format_delay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

// The path in a Unix socket address of len bytes: "/path", "@name" for an
// abstract one, empty for an unnamed one.
std::string unix_path(const sockaddr_storage& addr, socklen_t len) {
  const auto& un = reinterpret_cast<const sockaddr_un&>(addr);
  const std::size_t header = offsetof(sockaddr_un, sun_path);
  if (len <= header) return {};
  std::size_t size = std::min<std::size_t>(len - header, sizeof un.sun_path);
  if (un.sun_path[0] == '\0') return "@" + std::string(un.sun_path + 1, size - 1);
  return std::string(un.sun_path, ::strnlen(un.sun_path, size));
}

// What a listening socket is bound to, as its accept failures name it:
// "tcp [::]:3000", "tcp 127.0.0.1:3001", "unix /run/container-api.sock".
std::string bound_address(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return "socket";
  if (bound.ss_family == AF_UNIX) return "unix " + unix_path(bound, len);
  return "tcp " + format_peer(bound);
}

}  // namespace

// "ip:port", or "[ip6]:port"; IPv4 peers on a dual-stack socket appear
// without their IPv6 mapping.
std::string format_peer(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  std::string out;
  if (addr.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
    port = ntohs(a6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      ::inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], text, sizeof text);
      out.append(text);
    } else {
      ::inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
      out.append("[").append(text).append("]");
    }
  } else if (addr.ss_family == AF_INET) {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(addr);
    port = ntohs(a4.sin_port);
    ::inet_ntop(AF_INET, &a4.sin_addr, text, sizeof text);
    out.append(text);
  } else if (addr.ss_family == AF_UNIX) {
    // The length accept4 gave is not kept; the path ends at its first NUL,
    // and an abstract name (which may hold NULs) at the first one after it.
    const auto& un = reinterpret_cast<const sockaddr_un&>(addr);
    std::size_t size = sizeof un.sun_path;
    if (un.sun_path[0] == '\0') size = 1 + ::strnlen(un.sun_path + 1, sizeof un.sun_path - 1);
    const std::string path = unix_path(addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size));
    return path.empty() || path == "@" ? "unix" : "unix:" + path;
  }
  out.append(":").append(std::to_string(port));
  return out;
}

bool Listener::temporary(int e) noexcept {
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT: return true;
    default: return false;
  }
}

Listener::~Listener() { close(); }

void Listener::close() noexcept {
  {
    // A run of failures that no success ended is reported at the close.
    std::lock_guard<std::mutex> hold(back_off_lock_);
    if (backing_off_.load()) report_run();
    backing_off_.store(false);
  }
  // The list stays: only its descriptors close.
  for (Socket& socket : sockets_) socket.fd.reset();
}

std::string Listener::open(std::uint16_t port, bool loopback_only) {
  auto failure = [port](std::string_view op, int error) {
    return "listen tcp :" + std::to_string(port) + ": " + std::string(op) + ": " + sys_error_text(error);
  };
  // A failure's errno is read before the socket closes with sock.
  int one = 1;
  int zero = 0;
  // Loopback alone is 127.0.0.1: one IPv4 socket.
  UniqueFd sock(loopback_only ? -1 : ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  bool ipv6 = sock.get() >= 0;
  if (ipv6) {
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int error = errno;
      sock.reset();
      // A host with IPv6 sockets but no IPv6 address falls back to IPv4.
      if (error != EADDRNOTAVAIL && error != EAFNOSUPPORT) return failure("bind", error);
      ipv6 = false;
    }
  } else if (!loopback_only && errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT) {
    return failure("socket", errno);
  }
  if (!ipv6) {
    sock.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) return failure("socket", errno);
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failure("bind", errno);
  }
  // The kernel caps the backlog at its own maximum.
  if (::listen(sock.get(), 65535) != 0) return failure("listen", errno);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  std::uint16_t actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                                     : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  sockets_.clear();
  sockets_.push_back({std::move(sock), (ipv6            ? "tcp [::]:"
                                        : loopback_only ? "tcp 127.0.0.1:"
                                                        : "tcp 0.0.0.0:") +
                                           std::to_string(actual)});
  port_ = actual;
  return {};
}

std::string Listener::adopt(std::vector<UniqueFd> sockets) {
  if (sockets.empty()) return "listen: no sockets to serve";
  sockets_.clear();
  port_ = 0;
  for (UniqueFd& fd : sockets) {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      const int error = errno;
      sockets_.clear();
      return "listen: descriptor " + std::to_string(fd.get()) + ": getsockname: " + sys_error_text(error);
    }
    if (port_ == 0 && bound.ss_family == AF_INET6) port_ = ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    if (port_ == 0 && bound.ss_family == AF_INET) port_ = ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
    std::string address = bound_address(fd.get());
    sockets_.push_back({std::move(fd), std::move(address)});
  }
  return {};
}

int Listener::accept(sockaddr_storage& peer, int& error) noexcept {
  const std::size_t count = sockets_.size();
  // Each call starts at another socket, so that a busy one does not keep
  // the others' clients waiting.
  const std::size_t start = count > 1 ? next_.fetch_add(1, std::memory_order_relaxed) : 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = (start + k) % count;
    for (;;) {
      socklen_t len = sizeof peer;
      int fd = ::accept4(sockets_[i].fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) return fd;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      error = errno;
      failed_at_.store(i, std::memory_order_relaxed);
      return -1;
    }
  }
  error = 0;
  return -1;
}

std::string Listener::failure_text(int error) const {
  const std::size_t i = failed_at_.load(std::memory_order_relaxed);
  const std::string address = i < sockets_.size() ? sockets_[i].address : "tcp";
  return "accept " + address + ": accept4: " + sys_error_text(error);
}

Listener::Clock::time_point Listener::failed(int error) {
  Clock::time_point resume_at;
  bool run_starts = false;
  {
    std::lock_guard<std::mutex> hold(back_off_lock_);
    Clock::time_point now = Clock::now();
    ++failures_;
    last_error_ = error;
    // Another loop has met this failure already and set the wait.
    if (backing_off_.load() && now < resume_at_) return resume_at_;
    run_starts = !backing_off_.load();
    delay_ = delay_.count() == 0 ? first_retry_delay : std::min(delay_ * 2, max_retry_delay);
    backing_off_.store(true);
    resume_at_ = now + delay_;
    resume_at = resume_at_;
  }
  // The first failure of a run is told at once, so that an outage shows
  // while it lasts; the rest of the run is counted for the line at its end.
  // The line is written outside the lock, which other loops may be waiting
  // for.
  if (run_starts) report_start(error);
  return resume_at;
}

void Listener::report_start(int error) noexcept {
  try {
    console::stamped_error("http: Accept error: " + failure_text(error) + "; retrying in " +
                           format_delay(first_retry_delay));
  } catch (const std::bad_alloc&) {
    // Without memory for the line the start of the run goes untold.
  }
}

void Listener::succeeded() noexcept {
  if (!backing_off_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(back_off_lock_);
  if (!backing_off_.load()) return;
  report_run();
  backing_off_.store(false);
  delay_ = std::chrono::milliseconds{0};
}

// One line at the end of a run: the last failure, how often accepting
// failed, and the longest wait between the tries. Called with the back-off
// lock held.
void Listener::report_run() noexcept {
  try {
    console::stamped_error("http: Accept error: " + failure_text(last_error_) + "; failed " +
                           std::to_string(failures_) + (failures_ == 1 ? " time" : " times") + ", waiting up to " +
                           format_delay(delay_) + " between tries");
  } catch (const std::bad_alloc&) {
    // Without memory for the line the run goes unreported.
  }
  failures_ = 0;
}

}  // namespace platform::http
