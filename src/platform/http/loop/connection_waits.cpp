#include "platform/http/loop/connection.hpp"

namespace platform::http {

// A connection's fiber waiting through the loop: for descriptors it watches,
// for its turn after a yield, and parked until let go or its client leaves.

void Connection::wait_for_watch() noexcept {
  watch_fired_ = false;
  while (!watch_fired_) stream_.wait(Stream::Want::other);
}

void Connection::wait_turn() noexcept { stream_.wait(Stream::Want::other); }

void Connection::watch_fired() noexcept {
  watch_fired_ = true;
  if (state_ == State::serving && stream_.wanted() == Stream::Want::other) loop_.schedule(*this);
}

void Connection::park(Parked& p) noexcept {
  parked_ = &p;
  const bool watch_hangup = p.hangup_fd >= 0 && p.hangup_fd == fd();
  // Looked at on entry, as the end may have come before, then on each of
  // the socket's events.
  while (!p.woken && !(watch_hangup && client_gone())) stream_.wait(Stream::Want::other);
  if (!p.woken) {
    p.hung_up = true;
    // Whatever the request's answer, it does not go out: the connection
    // closes once the request ends.
    stream_.cut();
  }
  parked_ = nullptr;
  if (p.woken && p.turned_away && !shed_) {
    // Refused when shedding: the close of this connection is what the
    // server waits for.
    shed_ = true;
    stream_.set_closing();
  }
}

// A client whose end of stream follows requests still unread, or that went on
// reading answers sent after its end without a reset, still reads; one that
// reset, or ended its stream right behind the waiting request, has gone
// as far as the server can tell: proxies take that end as an abort.
bool Connection::client_gone() noexcept {
  if (reset_) return true;
  return stream_.buffered() == 0 && !answered_after_end_ && client_left(fd());
}

void Connection::unparked() noexcept {
  if (state_ == State::serving && stream_.wanted() == Stream::Want::other) loop_.schedule(*this);
}

}  // namespace platform::http
