#pragma once

#include "platform/http/shedding/budget_policy.hpp"

namespace platform::http {

class Connection;
class EventLoop;
struct ServerCore;

// What one event loop does on behalf of the server's BudgetPolicy: the policy
// decides what is shed, in which order and when; this carries it out. Past
// the budget of connections, each new one makes another close, whichever the
// policy chooses on any loop. The loop that owns a connection closes it; a
// request waiting for a tool slot is refused through the slots, from any
// loop; a connection with a request otherwise in progress is never closed,
// and without anything that may close, new connections wait in the backlog
// (or, past what the reserve holds, the new connection itself is refused).
//
// Closes asked of other loops take effect when those loops next run. While
// too many are still to come (the loops are slow, say on a busy machine), no
// loop accepts, so that the connections never pass the budget by more than
// the overdraft and one per loop, which the reserve holds.
//
// Every member runs on its loop's thread.
class LoopShedding {
 public:
  LoopShedding(EventLoop& loop, ServerCore& core) noexcept : loop_(loop), core_(core) {}

  // A connection was accepted past the budget: another one is shed, else
  // fresh stays while the reserve holds it and the loop stops accepting for
  // a while; past that fresh itself closes.
  void shed_for_new(Connection& fresh);
  // accept(2) found no descriptor left: sheds what the server can spare
  // most; false when nothing could be shed.
  bool shed_for_accept();
  // A request on this loop found no descriptor left: sheds this loop's own
  // oldest, else asks the loop that has one and waits, on the running
  // fiber, until that loop has done its closes; false when nothing could
  // be shed.
  bool shed_for_descriptor();
  // A request holds one descriptor more (true) or gives it back.
  void hold_descriptor(bool held) noexcept;
  // Does the closes other loops asked of this one.
  void take_shed_requests();

 private:
  // Sheds what the policy chooses from first on, or asks the loop that has
  // it; false when there is nothing to shed. The close has been counted
  // among the server's closes under way already.
  bool shed_chosen(BudgetPolicy::Victim first, const Connection* spared, BudgetPolicy::Reason reason);

  EventLoop& loop_;
  ServerCore& core_;
};

}  // namespace platform::http
