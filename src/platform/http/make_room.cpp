// How the loops keep the descriptor table from filling up: past the budget of
// connections, each new one makes another close, the idle one idle longest
// on any loop, else the one whose head has been arriving longest. The loop
// that owns the connection closes it; a connection with a request in
// progress is never closed, and without any that may close, the new
// connection itself is refused.
//
// Closes asked of other loops take effect when those loops next run. While
// too many are still to come (the loops are slow, say on a busy machine), no
// loop accepts, so that the connections never pass the budget by more than
// the overdraft and one per loop, which the reserve holds.

#include <cstdint>
#include <memory>

#include "platform/http/connection.hpp"
#include "platform/http/event_loop.hpp"
#include "platform/http/server_core.hpp"

namespace platform::http {


// Connections open, less those closing to make room, past the budget; 0 or
// less when there is room.
std::int64_t EventLoop::over_budget() const noexcept {
  const auto open = static_cast<std::int64_t>(core_.open_connections.load(std::memory_order_relaxed));
  const auto closing = static_cast<std::int64_t>(core_.shedding.load(std::memory_order_relaxed));
  return open - closing - static_cast<std::int64_t>(core_.connection_budget);
}

void EventLoop::make_room_for(Connection& fresh) {
  core_.shedding.fetch_add(1, std::memory_order_relaxed);
  if (shed_longest_waiting(ShedOrder::idle, &fresh) || shed_longest_waiting(ShedOrder::arriving, &fresh)) return;
  core_.shedding.fetch_sub(1, std::memory_order_relaxed);
  fresh.stop();
}

// The loop whose connection of kind has waited longest, this loop's spared
// one left out, or nullptr when no loop has one. This loop's own lists are
// read as they are now; the others' as they were at the end of their last
// batch.
EventLoop* EventLoop::holder_of_oldest(ShedOrder::Kind kind, const Connection* spared) {
  EventLoop* chosen = nullptr;
  std::int64_t oldest = ShedOrder::none;
  for (const std::unique_ptr<EventLoop>& loop : core_.loops) {
    const std::int64_t since = loop.get() == this ? order_.oldest_since(kind, spared) : loop->order_.published(kind);
    if (since < oldest) {
      oldest = since;
      chosen = loop.get();
    }
  }
  return chosen;
}

// Closes the connection of kind that has waited longest when it is on this
// loop, else asks the loop that has it; false when no loop has one. The
// close has been counted in the server's shedding already.
bool EventLoop::shed_longest_waiting(ShedOrder::Kind kind, const Connection* spared) {
  EventLoop* holder = holder_of_oldest(kind, spared);
  if (holder == nullptr) return false;
  if (holder == this) {
    Connection* c = order_.oldest(kind, spared);
    if (c != nullptr) c->shed();
    order_.publish();
    return true;
  }
  holder->order_.wanted(kind).fetch_add(1, std::memory_order_relaxed);
  holder->wake();
  return true;
}

// A request on this loop found no descriptor left. A close on this loop frees
// one at once, so this loop's own oldest goes first even when another loop's
// has waited longer; else the loop that has one is asked and this light
// thread waits until that loop has done its closes.
bool EventLoop::make_room() {
  const Connection* spared = running_;
  for (ShedOrder::Kind kind : {ShedOrder::idle, ShedOrder::arriving}) {
    Connection* c = order_.oldest(kind, spared);
    if (c == nullptr) continue;
    core_.shedding.fetch_add(1, std::memory_order_relaxed);
    c->shed();
    order_.publish();
    return true;
  }
  if (running_ == nullptr) return false;
  for (ShedOrder::Kind kind : {ShedOrder::idle, ShedOrder::arriving}) {
    EventLoop* holder = holder_of_oldest(kind, spared);
    if (holder == nullptr || holder == this) continue;
    core_.shedding.fetch_add(1, std::memory_order_relaxed);
    holder->order_.wanted(kind).fetch_add(1, std::memory_order_relaxed);
    Parked room;
    room.home = this;
    room.light_thread = running_;
    {
      std::lock_guard<std::mutex> hold(holder->inbox_lock_);
      holder->after_room_.push_back(&room);
    }
    holder->wake();
    running_->park(room);
    return true;
  }
  return false;
}

// Does what other loops asked. What this loop was asked for may since have
// gone elsewhere: the connection became busy or closed, or another loop now
// has an older one. The request then goes on to the loop that has the
// oldest now, and lapses when room has come meanwhile.
void EventLoop::take_room_requests() {
  order_.publish();
  for (ShedOrder::Kind kind : {ShedOrder::idle, ShedOrder::arriving}) {
    for (std::size_t n = order_.wanted(kind).exchange(0, std::memory_order_relaxed); n > 0; --n) {
      // This close is counted among the closing ones; without it there is
      // room.
      if (over_budget() + 1 > 0) {
        if (shed_longest_waiting(kind, nullptr)) continue;
        if (kind == ShedOrder::idle && shed_longest_waiting(ShedOrder::arriving, nullptr)) continue;
      }
      core_.shedding.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace platform::http
