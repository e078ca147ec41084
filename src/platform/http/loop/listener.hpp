#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/unique_fd.hpp"

namespace platform::http {

// The listening sockets of the server, shared by every event loop: the one
// it opens itself, or those a service manager passed to it. With them, the
// back-off after accept failures, which the loops take part in together.
class Listener {
 public:
  using Clock = std::chrono::steady_clock;

  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds port (0 picks a free one) on every local address: one IPv6 socket
  // that takes IPv4 too where the host has IPv6, else IPv4 only; with
  // loopback_only, 127.0.0.1 alone. Returns an empty text on success, else
  // the error, such as "listen tcp :3000: bind: address already in use".
  std::string open(std::uint16_t port, bool loopback_only);
  // Serves sockets that listen already (TCP or Unix, non-blocking), in place
  // of opening one. Returns an empty text, or why they cannot be served.
  std::string adopt(std::vector<UniqueFd> sockets);
  // The listening descriptors: count() of them, fd(0) the first (-1 when
  // there is none).
  std::size_t count() const noexcept { return sockets_.size(); }
  int fd(std::size_t i = 0) const noexcept { return i < sockets_.size() ? sockets_[i].fd.get() : -1; }
  // The port of the first TCP socket, 0 when there is none.
  std::uint16_t port() const noexcept { return port_; }

  // Accepts one connection from any of the sockets, non-blocking and
  // close-on-exec: its descriptor, or -1 with error set (0 when none is
  // waiting on any of them).
  int accept(sockaddr_storage& peer, int& error) noexcept;
  // True for the failures after which accepting is tried again later.
  static bool temporary(int error) noexcept;
  // The text of a failure that ends serving.
  std::string failure_text(int error) const;
  // Reports a temporary failure: the first loop to see one after the wait
  // doubles the wait. The first failure of a run writes a diagnostic line at
  // once. Returns when accepting may be tried again.
  Clock::time_point failed(int error);
  // Ends a run of failures, with a second diagnostic line that counts them.
  void succeeded() noexcept;
  // Closes the socket, once no loop watches it any more: new connections
  // are refused from then on.
  void close() noexcept;

 private:
  void report_start(int error) noexcept;
  void report_run() noexcept;

  struct Socket {
    UniqueFd fd;
    std::string address;  // "tcp [::]:port", "tcp 0.0.0.0:port" or "unix /path"
  };

  std::vector<Socket> sockets_;
  std::uint16_t port_ = 0;
  // Where the next accept starts, so that no socket waits behind another.
  std::atomic<std::size_t> next_{0};
  // The socket whose accept failed last, for the failure's text.
  std::atomic<std::size_t> failed_at_{0};
  std::mutex back_off_lock_;
  std::atomic<bool> backing_off_{false};
  std::chrono::milliseconds delay_{0};
  std::size_t failures_ = 0;
  int last_error_ = 0;
  Clock::time_point resume_at_{};
};

// "ip:port", or "[ip6]:port"; IPv4 peers on a dual-stack socket appear
// without their IPv6 mapping. A peer on a Unix socket has no address but
// the path it bound, mostly none: "unix:PATH", "unix:@NAME" (abstract) or
// "unix".
std::string format_peer(const sockaddr_storage& addr);

}  // namespace platform::http
