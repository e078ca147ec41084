#include "platform/http/loop/connection.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include "platform/http/loop/server_core.hpp"

namespace platform::http {

Connection::Connection(EventLoop& loop, int fd, std::string peer)
    : loop_(loop), stream_(fd, loop.buffers()), peer_(std::move(peer)) {
  stream_.set_owner(this);
  stream_.set_console(&loop.console());
  locals_.get<ClientSocket>().fd = fd;
  head_charge_.owner = this;
  head_charge_.loop = loop.index();
  order_node_.owner = this;
  loop_.core().budget.opened();
  // A new connection is idle until the first byte of a head arrives.
  loop_.order().enter(order_node_, ShedOrder::idle);
}

Connection::~Connection() {
  loop_.core().heads.release(head_charge_);
  // The descriptor is given back before the shed close that freed it is
  // counted as done, so that no loop counts on a descriptor not free yet.
  stream_.close();
  ServerCore& core = loop_.core();
  core.budget.closed();
  if (shed_) core.budget.shed_ends();
}

// What the peer has sent that is not read yet, here or in the kernel.
std::size_t Connection::unread_bytes() noexcept {
  if (stream_.buffered() > 0) return stream_.buffered();
  char first = 0;
  return ::recv(fd(), &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ? 1 : 0;
}

void Connection::on_events(std::uint32_t events) noexcept {
  const bool readable = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  const bool writable = (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
  const bool hung_up = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  const bool wanted = stream_.note_ready(readable, writable, hung_up);
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) reset_ = true;
  // A parked fiber looks whether its client has left.
  if (hung_up && parked_ != nullptr && state_ == State::serving) loop_.schedule(*this);
  switch (state_) {
    case State::head:
    case State::lingering:
      if (readable) loop_.schedule(*this);
      break;
    case State::serving:
      if (wanted) loop_.schedule(*this);
      break;
    case State::closed: break;
  }
}

void Connection::run() noexcept {
  switch (state_) {
    case State::head: read_heads(); break;
    case State::serving: resume_fiber(); break;
    case State::lingering: drain_linger(); break;
    case State::closed: break;
  }
}

void Connection::stop() noexcept {
  if (state_ == State::serving) {
    // The request in progress runs to its end; its answer is the last.
    stream_.set_closing();
  } else {
    close();
  }
}

// Reads and drops what a lingering connection's peer sends; the end of it, or
// a failure, closes the connection.
void Connection::drain_linger() noexcept {
  for (;;) {
    stream_.consume(stream_.buffered());
    if (!stream_.readable()) return;
    if (stream_.receive_once() != Stream::Received::some) {
      if (!stream_.readable()) return;
      close();
      return;
    }
  }
}

void Connection::close() noexcept {
  if (state_ == State::closed) return;
  state_ = State::closed;
  loop_.core().heads.release(head_charge_);
  // The connection is freed after the loop's batch; its memory goes now.
  stream_.discard_input();
  ShedOrder::leave(order_node_);
  loop_.retire(*this);
  // Out of the loop's watch now, a connection that was shed gives its
  // descriptor back at once: a request waiting for it tries again.
  if (shed_) stream_.close();
}

}  // namespace platform::http
