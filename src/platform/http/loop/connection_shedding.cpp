#include "platform/http/loop/connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "platform/http/loop/server_core.hpp"

namespace platform::http {

// Where a connection stands when the server sheds: in which of its loop's
// shed lists, since when, and what giving way does to it.

// The bytes the kernel holds for the peer, sent or not but not acknowledged;
// -1 when it does not say.
int Connection::queued_for_peer() noexcept {
  int queued = 0;
  return ::ioctl(fd(), SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Where the policy finds this connection when it is chosen.
BudgetPolicy::Standing Connection::standing() noexcept {
  switch (state_) {
    case State::serving:
      if (shed_) return BudgetPolicy::Standing::serving;
      if (stream_.wanted() == Stream::Want::write) {
        // A peer that has taken bytes since the wait began makes progress
        // though the wait goes on: it waits its turn like any other.
        if (!answer_taken_ && queued_at_wait_ >= 0 && queued_for_peer() < queued_at_wait_) {
          answer_taken_ = true;
          const std::int64_t since = order_node_.since;
          ShedOrder::leave(order_node_);
          loop_.order().enter(order_node_, ShedOrder::answering, since, BudgetPolicy::ripe(since));
          return BudgetPolicy::Standing::serving;
        }
        return BudgetPolicy::Standing::answer_stalled;
      }
      // Only a wait for a body puts a request being served in the lists.
      if (stream_.wanted() == Stream::Want::read && in_shed_order()) return BudgetPolicy::Standing::body_stalled;
      return BudgetPolicy::Standing::serving;
    case State::head: {
      // Bytes of a head that the loop has not read yet make a connection
      // about to be served, not an idle one.
      const bool unread = stream_.buffered() == 0 && unread_bytes() > 0;
      return unread ? BudgetPolicy::Standing::head_unread : BudgetPolicy::Standing::waiting;
    }
    case State::lingering:
    case State::closed: break;
  }
  return BudgetPolicy::Standing::closing;
}

bool Connection::shed() noexcept {
  switch (BudgetPolicy::on_chosen(standing())) {
    case BudgetPolicy::Action::cut: cut(); return true;
    case BudgetPolicy::Action::read_first:
      ShedOrder::leave(order_node_);
      loop_.schedule(*this);
      return false;
    case BudgetPolicy::Action::close:
      shed_ = true;
      close();
      return true;
    case BudgetPolicy::Action::keep: break;
  }
  return false;
}

// The fiber's wait to write or read ends in a failure, and the connection
// closes once it has unwound.
void Connection::cut() noexcept {
  shed_ = true;
  ShedOrder::leave(order_node_);
  stream_.cut();
  // It unwinds now, so that its descriptors (the socket, a file it sends)
  // are free when this returns.
  resume_fiber();
}

bool Connection::cut_if_stalled(std::int64_t at) noexcept {
  if (state_ != State::serving || shed_ || !in_shed_order()) return false;
  if (!BudgetPolicy::cut_at_stop(order_node_.since, at)) return false;
  // Counted as a shed close, which the connection's end counts as done.
  loop_.core().budget.shed_begins();
  cut();
  return true;
}

// While the answer waits for the peer to take a byte, the connection is among
// those that may be shed, from the moment the wait began.
// Once the peer has taken bytes of this answer, it may be chosen only when
// it has then taken nothing for a while; an answer whose peer has taken
// nothing since the kernel's buffers filled may be chosen at once, unless
// the kernel's queue for the peer has shrunk meanwhile (standing()).
void Connection::write_wait_changed(bool waiting) noexcept {
  if (waiting) {
    const std::int64_t at = ShedOrder::now();
    if (!answer_taken_) queued_at_wait_ = queued_for_peer();
    loop_.order().enter(order_node_, ShedOrder::answering, at, answer_taken_ ? BudgetPolicy::ripe(at) : at);
  } else {
    ShedOrder::leave(order_node_);
    answer_taken_ = true;
  }
}

// A request waiting for its body is a peer that may stall like a head: it is
// among the stalled ones once the body comes slower than BudgetPolicy's floor.
void Connection::read_wait_changed(bool waiting) noexcept {
  if (!waiting) {
    ShedOrder::leave(order_node_);
    return;
  }
  const std::int64_t at = ShedOrder::now();
  body_stand_ = BudgetPolicy::paced(body_stand_, stream_.received() - body_seen_, at);
  body_seen_ = stream_.received();
  loop_.order().enter(order_node_, ShedOrder::arriving, body_stand_, BudgetPolicy::ripe(body_stand_));
}

}  // namespace platform::http
