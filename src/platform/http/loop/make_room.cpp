// How the loops carry out the server's RoomPolicy: past the budget of
// connections, each new one makes another close, whichever the policy
// chooses on any loop. The loop that owns a connection closes it; a request
// waiting for a tool slot is refused through the slots, from any loop; a
// connection with a request otherwise in progress is never closed, and
// without anything that may close, the new connection itself is refused.
//
// Closes asked of other loops take effect when those loops next run. While
// too many are still to come (the loops are slow, say on a busy machine), no
// loop accepts, so that the connections never pass the budget by more than
// the overdraft and one per loop, which the reserve holds.

#include <cstdint>
#include <memory>

#include "platform/http/loop/connection.hpp"
#include "platform/http/loop/event_loop.hpp"
#include "platform/http/loop/server_core.hpp"
#include "platform/process/run_slots.hpp"

namespace platform::http {

ShedOrder& EventLoop::order() noexcept { return core_.room.order(index_); }

void EventLoop::shed_for_new(Connection& fresh) {
  core_.room.shed_begins();
  if (shed_chosen(RoomPolicy::idle, &fresh)) return;
  core_.room.shed_ends();
  fresh.stop();
}

// The close has been counted among the server's closes under way already.
bool EventLoop::shed_chosen(RoomPolicy::Victim first, const Connection* spared, bool needed) {
  const RoomPolicy::Choice choice = core_.room.choose(index_, spared, first);
  switch (choice.victim) {
    case RoomPolicy::none:
      return false;
    case RoomPolicy::waiter:
      // The refused request's connection closes after its answer; if every
      // waiter got its slot meanwhile, there is nothing left to close.
      return tool_run_slots().refuse_newest();
    default:
      break;
  }
  const auto kind = static_cast<ShedOrder::Kind>(choice.victim);
  EventLoop& holder = *core_.loops[choice.loop];
  if (&holder != this) {
    (needed ? holder.order().needed(kind) : holder.order().wanted(kind)).fetch_add(1, std::memory_order_relaxed);
    holder.wake();
    return true;
  }
  // A connection that turns out busy leaves the lists: the next one is tried.
  bool shed = false;
  for (Connection* c = order().oldest(kind, spared); c != nullptr && !shed; c = order().oldest(kind, spared)) {
    shed = c->shed();
    if (!shed && c->order_node.is_linked()) break;
  }
  order().publish();
  return shed;
}

// A request on this loop found no descriptor left. A close on this loop frees
// one at once, so this loop's own oldest goes first even when another loop's
// has waited longer; else the loop that has one is asked and this light
// thread waits until that loop has done its closes.
bool EventLoop::shed_for_descriptor() {
  const Connection* spared = running_;
  for (ShedOrder::Kind kind : {ShedOrder::idle, ShedOrder::arriving, ShedOrder::answering}) {
    Connection* c = order().oldest(kind, spared);
    if (c == nullptr) continue;
    core_.room.shed_begins();
    if (!c->shed()) {
      core_.room.shed_ends();
      // One that left the lists lets the next of its kind be tried.
      if (!c->order_node.is_linked()) return shed_for_descriptor();
      continue;
    }
    order().publish();
    return true;
  }
  if (running_ == nullptr) return false;
  const RoomPolicy::Choice choice = core_.room.choose(index_, spared, RoomPolicy::idle);
  if (choice.victim >= RoomPolicy::waiter || choice.loop == index_) return false;
  EventLoop& holder = *core_.loops[choice.loop];
  core_.room.shed_begins();
  holder.order().needed(static_cast<ShedOrder::Kind>(choice.victim)).fetch_add(1, std::memory_order_relaxed);
  Parked room;
  room.home = this;
  room.fiber = running_;
  {
    std::lock_guard<std::mutex> hold(holder.mailbox_lock_);
    holder.after_room_.push_back(&room);
  }
  holder.wake();
  running_->park(room);
  return true;
}

// A descriptor a request holds counts as a connection: past the budget, a
// stalled head or answer closes, each of which holds more than a socket. Idle
// connections, a socket each, close only when a descriptor cannot be had at
// all: a fresh client is not to lose its connection to every file sent.
void EventLoop::hold_descriptor(bool held) noexcept {
  if (!held) {
    core_.room.closed();
    return;
  }
  core_.room.opened();
  if (core_.room.over_budget() <= 0) return;
  core_.room.shed_begins();
  if (!shed_chosen(RoomPolicy::stalled_head, running_)) core_.room.shed_ends();
}

// Does what other loops asked. What this loop was asked for may since have
// gone elsewhere: the connection became busy or closed, or another loop now
// has an older one. The request then goes on to what the policy chooses now,
// from the same kind on, and lapses when room has come meanwhile.
void EventLoop::take_shed_requests() {
  order().publish();
  for (ShedOrder::Kind kind : {ShedOrder::idle, ShedOrder::arriving, ShedOrder::answering}) {
    for (std::size_t n = order().wanted(kind).exchange(0, std::memory_order_relaxed); n > 0; --n) {
      // This close is counted among the closing ones; without it there is
      // room.
      if (core_.room.over_budget() + 1 > 0 && shed_chosen(static_cast<RoomPolicy::Victim>(kind), nullptr)) continue;
      core_.room.shed_ends();
    }
    for (std::size_t n = order().needed(kind).exchange(0, std::memory_order_relaxed); n > 0; --n) {
      if (shed_chosen(static_cast<RoomPolicy::Victim>(kind), nullptr, true)) continue;
      core_.room.shed_ends();
    }
  }
}

}  // namespace platform::http
