/*
 * Polled and blocking reads share one buffer, in_. The calls with a limit fill it through take(),
 * which also records how the connection ended; read_all() and read_exact() empty it before they
 * receive from the socket, so bytes keep their order when both styles are mixed. A failed connect
 * leaves fd_ at -1.
 */
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace test_support {

RawClient::RawClient(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The size has to be in place before connect(), because TCP settles its window scaling during
  // the handshake.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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
  timeval tv{30, 0};  // a test that waits longer than this has failed anyway
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawClient::~RawClient() { close(); }

bool RawClient::send(std::string_view bytes) const {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a write to a closed peer returns an error; by default SIGPIPE would end
    // the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::send_while_reading(std::string_view bytes, std::chrono::milliseconds limit) {
  auto until = clock::now() + limit;
  while (!bytes.empty()) {
    if (fd_ < 0 || reset_ || clock::now() > until) return false;
    // After end of stream the socket stays readable, so asking for POLLIN again would only wake
    // the loop for nothing.
    pollfd p{fd_, static_cast<short>(POLLOUT | (closed_ ? 0 : POLLIN)), 0};
    // A wait of at most 50 ms brings the loop back to its deadline check even when the socket
    // stays idle.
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

void RawClient::shutdown_write() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::string RawClient::read_all() {
  std::string out = std::move(in_);
  in_.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string RawClient::read_exact(std::size_t want) {
  const std::size_t kept = std::min(want, in_.size());
  std::string out = in_.substr(0, kept);
  in_.erase(0, kept);
  char buf[65536];
  while (out.size() < want) {
    // Asking for no more than is still wanted leaves later bytes in the socket for the next
    // reader.
    ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool RawClient::read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
  auto until = clock::now() + limit;
  for (;;) {
    // Testing before the closed check lets bytes that came just ahead of the close still satisfy
    // done.
    if (done(in_)) return true;
    if (fd_ < 0 || closed_ || reset_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) take();
  }
}

bool RawClient::read_to_close(std::chrono::milliseconds limit) {
  read_until([](const std::string&) { return false; }, limit);
  return closed_ || reset_;
}

void RawClient::abort() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close() discard unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 here a second close does nothing, as when the destructor follows abort().
  fd_ = -1;
}

void RawClient::take() {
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

}  // namespace test_support
