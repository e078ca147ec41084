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


// Whether the connections open, less those already closing to make room,
// pass the budget.
bool EventLoop::over_budget() const noexcept {
  const auto open = static_cast<std::int64_t>(core_.open_connections.load(std::memory_order_relaxed));
  const auto closing = static_cast<std::int64_t>(core_.shedding.load(std::memory_order_relaxed));
  return open - closing > static_cast<std::int64_t>(core_.connection_budget);
}

void EventLoop::make_room(Connection& fresh) {
  if (ask_to_shed(ShedOrder::idle, &fresh, nullptr)) return;
  if (ask_to_shed(ShedOrder::arriving, &fresh, nullptr)) return;
  fresh.stop();
}

// Finds the loop whose connection of kind has waited longest, this loop's
// spared one left out, and has it close that one: this loop at once, another
// when it wakes. False when no loop but skipped has one.
bool EventLoop::ask_to_shed(ShedOrder::Kind kind, const Connection* spared, const EventLoop* skipped) {
  EventLoop* chosen = nullptr;
  std::int64_t oldest = ShedOrder::none;
  for (const std::unique_ptr<EventLoop>& loop : core_.loops) {
    if (loop.get() == skipped) continue;
    // This loop's own lists are read as they are now; the others' as they
    // were at the end of their last batch.
    const std::int64_t since = loop.get() == this ? order_.oldest_since(kind, spared) : loop->order_.published(kind);
    if (since < oldest) {
      oldest = since;
      chosen = loop.get();
    }
  }
  if (chosen == nullptr) return false;
  core_.shedding.fetch_add(1, std::memory_order_relaxed);
  if (chosen == this) {
    shed_oldest(kind, spared);
    return true;
  }
  chosen->order_.wanted(kind).fetch_add(1, std::memory_order_relaxed);
  chosen->wake();
  return true;
}

bool EventLoop::shed_oldest(ShedOrder::Kind kind, const Connection* spared) {
  Connection* c = order_.oldest(kind, spared);
  return c != nullptr && c->shed();
}

// Closes what other loops asked for. What this loop no longer has (the
// connection has since become busy or closed) is passed on to the loop that
// now has the oldest, while room is still short.
void EventLoop::take_room_requests() {
  for (ShedOrder::Kind kind : {ShedOrder::idle, ShedOrder::arriving}) {
    for (std::size_t n = order_.wanted(kind).exchange(0, std::memory_order_relaxed); n > 0; --n) {
      if (shed_oldest(kind, nullptr)) continue;
      core_.shedding.fetch_sub(1, std::memory_order_relaxed);
      order_.publish();
      if (!over_budget()) continue;
      if (!ask_to_shed(ShedOrder::idle, nullptr, this)) ask_to_shed(ShedOrder::arriving, nullptr, this);
    }
  }
}

}  // namespace platform::http
