#include "platform/http/loop/connection.hpp"

#include <sys/socket.h>

#include <exception>
#include <string>
#include <string_view>

#include "platform/base/console.hpp"
#include "platform/http/loop/server_core.hpp"

namespace platform::http {

// A connection's heads: read and scanned on the loop, with no stack, and
// charged to the server's budget for heads while they arrive.

// The peer is told why, and reads it rather than a reset: the answer goes
// out in one send that never waits, and the connection lingers, dropping
// what still comes, before it closes.
void Connection::close_stalled_head() noexcept {
  if (state_ != State::head) return;
  loop_.core().heads.release(head_charge_);
  ShedOrder::leave(order_node_);
  const std::string_view head(stream_.data(), stream_.buffered());
  try {
    const std::string reply = canned_response(reply_503_heads, head);
    stream_.discard_input();
    [[maybe_unused]] const ssize_t sent = ::send(fd(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } catch (const std::bad_alloc&) {
    // Without memory for the answer the connection only lingers.
    stream_.discard_input();
  }
  ::shutdown(fd(), SHUT_WR);
  state_ = State::lingering;
  loop_.linger(*this);
  drain_linger();
}

// True when the buffered bytes hold a whole head, or too many bytes for one.
bool Connection::head_ready() noexcept {
  if (scanned_ == 0) {
    stream_.consume(leading_empty_lines(std::string_view(stream_.data(), stream_.buffered())));
  }
  scan_ = scan_head(std::string_view(stream_.data(), stream_.buffered()), scanned_, head_size_);
  return scan_ != HeadScan::incomplete;
}

// On the loop: reads what has arrived of the next head, and starts serving
// once it is complete.
void Connection::read_heads() noexcept {
  for (;;) {
    if (stream_.buffered() > 0 && head_ready()) {
      start_serving();
      return;
    }
    if (!stream_.readable()) {
      if (stream_.buffered() > 0) {
        hold_partial_head();
      } else {
        loop_.core().heads.release(head_charge_);
        stream_.release_idle_buffer();
      }
      // Counting the head may have closed this connection.
      if (state_ != State::closed) note_waiting();
      return;
    }
    switch (stream_.receive_once()) {
      case Stream::Received::some:
      case Stream::Received::again: break;
      case Stream::Received::closed: close(); return;
    }
  }
}

// The head read so far has stalled part way: its buffer counts against the
// server's budget for such heads, and passing it closes the stalled
// connections that hold the most.
void Connection::hold_partial_head() noexcept {
  try {
    carry_out(loop_.core().heads.charge(head_charge_, stream_.capacity()));
  } catch (const std::exception&) {
    // Without memory to count it, a stalled head is not kept.
    close();
  }
}

// Closes the stalled heads that the server's HeadLedger chose on this loop,
// and wakes the loops that have some to close.
void Connection::carry_out(const HeadLedger::Shedding& shedding) {
  ServerCore& core = loop_.core();
  if (!shedding.report.empty()) console::stamped_error(shedding.report);
  for (HeadCharge* c : shedding.here) c->owner->close_stalled_head();
  for (std::size_t loop : shedding.wake) core.loops[loop]->wake();
}

// Admits the complete head of the request about to be parsed to the
// server's budget for heads, with what its request may hold at most: the
// input buffer as it is and the parsed fields; false when it is refused.
bool Connection::admit_head(std::string_view head, std::size_t lines) {
  HeadLedger::Admission admission =
      loop_.core().heads.admit(head_charge_, stream_.capacity() + parsed_size_bound(head, lines));
  carry_out(admission.shedding);
  return admission.admitted;
}

// Between reads: idle while no byte of a head is here, else a head arriving.
void Connection::note_waiting() noexcept {
  loop_.order().enter(order_node_, stream_.buffered() == 0 ? ShedOrder::idle : ShedOrder::arriving);
}

}  // namespace platform::http
