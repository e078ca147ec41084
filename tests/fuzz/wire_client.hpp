#pragma once

// A raw client connection to 127.0.0.1 for the hostile-request, fault and
// soak tests: it sends and reads at the same time, so a server that answers
// (and closes) before it has read everything cannot deadlock the test, and
// every wait has a limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/wire_check.hpp"

namespace wire {

class Client {
 public:
  using clock = std::chrono::steady_clock;

  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& received() const { return in_; }
  bool peer_closed() const { return closed_; }
  bool reset() const { return reset_; }

  // Sends every byte while taking in what arrives; false when the peer stops
  // taking them (it closed or reset) or the time runs out.
  bool send(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = clock::now() + limit;
    while (!bytes.empty()) {
      if (fd_ < 0 || reset_ || clock::now() > until) return false;
      pollfd p{fd_, static_cast<short>(POLLOUT | (closed_ ? 0 : POLLIN)), 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if ((p.revents & POLLIN) != 0) take();
      if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          return false;
        }
      }
    }
    return true;
  }

  void shutdown_write() const {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }

  // Reads until done(received) holds, the peer closes, or the time runs
  // out; true when done held.
  bool read_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = clock::now() + limit;
    for (;;) {
      if (done(in_)) return true;
      if (fd_ < 0 || closed_ || reset_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0) take();
    }
  }

  // Reads until the peer closes; false when the time runs out first.
  bool read_to_close(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    read_until([](const std::string&) { return false; }, limit);
    return closed_ || reset_;
  }

  // Reads until the received bytes hold n complete responses.
  bool read_responses_until(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return read_until([n](const std::string& bytes) { return read_responses(bytes).complete_count() >= n; },
                      limit);
  }

  // Drops the first n received bytes, once they have been read.
  void consume(std::size_t n) { in_.erase(0, n); }

  // Closes with a reset instead of an orderly end.
  void abort() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void take() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      closed_ = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      reset_ = true;
    }
  }

  int fd_ = -1;
  std::string in_;
  bool closed_ = false;
  bool reset_ = false;
};

}  // namespace wire
