#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/response_writer.hpp"

namespace platform {

// An HTTP/1.x server: one thread per connection, no time limits, persistent
// connections and pipelining, the body framing of ResponseWriter, OPTIONS *
// answered by itself, a 431 for a head that has not ended within 1,052,672
// bytes. Its own diagnostics go to standard error.
class HttpServer {
 public:
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds port (0 picks a free one) on every local address: one IPv6 socket
  // that takes IPv4 too where the host has IPv6, else IPv4 only. Returns an
  // empty text on success, else the error, such as
  // "listen tcp :3000: bind: address already in use".
  std::string listen(std::uint16_t port);
  // The bound port.
  std::uint16_t port() const;
  // Accepts and serves until accepting fails for good or stop() is called;
  // returns the error text (empty after stop()).
  std::string serve();
  // Ends serve(), closes every open connection and waits for their threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
