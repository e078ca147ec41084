#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/base/unique_fd.hpp"

namespace platform::http {

// The one listening socket of the server, shared by every event loop, and
// the back-off after accept failures, which the loops take part in together.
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
  int fd() const noexcept { return fd_.get(); }
  std::uint16_t port() const noexcept { return port_; }

  // Accepts one connection, non-blocking and close-on-exec: its descriptor,
  // or -1 with error set (0 when none is waiting).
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

  UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::string address_;  // "[::]:port" or "0.0.0.0:port"
  std::mutex back_off_lock_;
  std::atomic<bool> backing_off_{false};
  std::chrono::milliseconds delay_{0};
  std::size_t failures_ = 0;
  int last_error_ = 0;
  Clock::time_point resume_at_{};
};

// "ip:port", or "[ip6]:port"; IPv4 peers on a dual-stack socket appear
// without their IPv6 mapping.
std::string format_peer(const sockaddr_storage& addr);

}  // namespace platform::http
