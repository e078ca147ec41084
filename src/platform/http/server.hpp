#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/unique_fd.hpp"
#include "platform/http/queued_requests.hpp"
#include "platform/http/response_writer.hpp"

namespace platform::http {

struct ServerCore;

// What a server is given beyond its handler.
struct ServerOptions {
  // The number of event loops, 0 for one per CPU the process may run on.
  unsigned loops = 0;
  // Descriptors that the requests in progress may hold at once beyond their
  // connections and what they open one at a time (such as the pipes of the
  // tool runs at once): kept out of the budget of connections.
  std::size_t reserved_descriptors = 0;
  // The requests queued before they start, which the server may turn away
  // when it sheds or stops; none unless filled in. Its owner outlives the
  // server.
  QueuedRequests queued;
};

// An HTTP/1.x server: one event loop thread per CPU the process may run on,
// each request on a fiber of its own, no time limits, persistent
// connections and pipelining, the body framing of ResponseWriter, OPTIONS *
// answered by itself, a 431 for a head that has not ended within 1,052,672
// bytes. A request whose head would pass the memory budget for heads reaches
// the handler with Request::shed set and its fields left out but Host; the
// handler answers it 503. A handler that waits (for the socket, or for descriptors through
// wait_ready) holds up only its own connection. Its own diagnostics go to
// standard error.
// The path of one request through the core, step by step with the functions
// at each, is mapped in README.md beside this header.
class HttpServer {
 public:
  HttpServer(Handler handler, ServerOptions options);
  // loops: the number of event loops, 0 for one per CPU the process may run on.
  explicit HttpServer(Handler handler, unsigned loops = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds port (0 picks a free one) on every local address: one IPv6 socket
  // that takes IPv4 too where the host has IPv6, else IPv4 only. Returns an
  // empty text on success, else the error, such as
  // "listen tcp :3000: bind: address already in use".
  std::string listen(std::uint16_t port);
  // Binds port on 127.0.0.1 alone, for servers that only this host may reach.
  std::string listen_loopback(std::uint16_t port);
  // Serves sockets that listen already (TCP or Unix, non-blocking, such as
  // those a service manager passed), all of them, in place of binding a port.
  std::string listen_on(std::vector<UniqueFd> sockets);
  // The bound port (of the first TCP socket; 0 when all are Unix sockets).
  std::uint16_t port() const;
  // Accepts and serves until accepting fails for good or stop() is called;
  // returns the error text (empty after stop()). The calling thread runs one
  // of the loops.
  std::string serve();
  // Ends serve(): stops accepting, closes idle connections, lets the requests
  // in progress end, and returns once serve() has ended.
  void stop();
  // The same without waiting: serve() returns once the requests in progress
  // have ended. Safe from any thread.
  void shutdown() noexcept;
  // The requests being served at this moment.
  std::size_t requests_in_progress() const noexcept;
  // Makes serve() watch signal_fd, a signalfd: the first signal shuts the
  // server down as shutdown() does; a second one, or 30 seconds, writes one
  // line saying how many requests it cuts and ends the process with status 1.
  // Before serve().
  void stop_on_signals(int signal_fd) noexcept;

 private:
  std::string open(std::uint16_t port, bool loopback_only);
  // Makes the loops once the listener has its sockets; label names the
  // sockets in an error.
  std::string make_loops(const std::string& label);

  std::unique_ptr<ServerCore> core_;
  ServerOptions options_;
};

}  // namespace platform::http
