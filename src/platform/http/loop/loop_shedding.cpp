#include "platform/http/loop/loop_shedding.hpp"

#include <cstdint>

#include "platform/http/loop/connection.hpp"
#include "platform/http/loop/event_loop.hpp"
#include "platform/http/loop/server_core.hpp"
#include "platform/http/queued_requests.hpp"

namespace platform::http {

namespace {

bool is_needed(BudgetPolicy::Reason reason) {
  return reason == BudgetPolicy::Reason::descriptor_missing || reason == BudgetPolicy::Reason::asked_needed;
}

}  // namespace

void LoopShedding::shed_for_new(Connection& fresh) {
  core_.budget.shed_begins();
  if (shed_chosen(BudgetPolicy::first_tried(BudgetPolicy::Reason::new_connection), &fresh,
                  BudgetPolicy::Reason::new_connection)) {
    return;
  }
  core_.budget.shed_ends();
  // Nothing may give way yet (what was there a moment ago went on, or the
  // closes asked for are still to come): while the reserve holds it the new
  // client stays, and this loop accepts no more for a while, so that the
  // clients after it wait in the backlog rather than being closed.
  if (core_.budget.over_budget() <= static_cast<std::int64_t>(core_.loops.size() + BudgetPolicy::overdraft)) {
    loop_.wait_for_budget();
    return;
  }
  fresh.stop();
}

bool LoopShedding::shed_for_accept() {
  core_.budget.shed_begins();
  if (shed_chosen(BudgetPolicy::first_tried(BudgetPolicy::Reason::descriptor_missing), nullptr,
                  BudgetPolicy::Reason::descriptor_missing)) {
    return true;
  }
  core_.budget.shed_ends();
  return false;
}

bool LoopShedding::shed_chosen(BudgetPolicy::Victim first, const Connection* spared, BudgetPolicy::Reason reason) {
  const BudgetPolicy::Choice choice = core_.budget.choose(loop_.index(), spared, first);
  switch (choice.victim) {
    case BudgetPolicy::none: return false;
    case BudgetPolicy::waiter:
      // The refused request's connection closes after its response; if every
      // waiter got its slot meanwhile, there is nothing left to close.
      return core_.queued.refuse_newest(QueuedRequests::Why::shedding);
    default: break;
  }
  const ShedOrder::Kind kind = BudgetPolicy::kind_of(choice.victim);
  EventLoop& holder = *core_.loops[choice.loop];
  if (&holder != &loop_) {
    ShedOrder& theirs = holder.order();
    (is_needed(reason) ? theirs.needed(kind) : theirs.wanted(kind)).fetch_add(1, std::memory_order_relaxed);
    holder.wake();
    return true;
  }
  // A connection that turns out busy leaves the lists: the next one is tried.
  ShedOrder& order = loop_.order();
  bool shed = false;
  for (Connection* c = order.oldest(kind, spared); c != nullptr && !shed;) {
    shed = c->shed();
    // One that stays where it was would be chosen again; one that left or
    // moved back lets the next be tried.
    Connection* next = shed ? nullptr : order.oldest(kind, spared);
    if (next == c) break;
    c = next;
  }
  order.publish();
  return shed;
}

// A close on this loop frees a descriptor at once, so this loop's own oldest
// goes first even when another loop's has waited longer.
bool LoopShedding::shed_for_descriptor() {
  const Connection* spared = loop_.running();
  ShedOrder& order = loop_.order();
  for (ShedOrder::Kind kind : {ShedOrder::idle, ShedOrder::arriving, ShedOrder::answering}) {
    Connection* c = order.oldest(kind, spared);
    if (c == nullptr) continue;
    core_.budget.shed_begins();
    if (!c->shed()) {
      core_.budget.shed_ends();
      // One that left the lists lets the next of its kind be tried.
      if (!c->in_shed_order()) return shed_for_descriptor();
      continue;
    }
    order.publish();
    return true;
  }
  Connection* running = loop_.running();
  if (running == nullptr) return false;
  const BudgetPolicy::Choice choice =
      core_.budget.choose(loop_.index(), spared, BudgetPolicy::first_tried(BudgetPolicy::Reason::descriptor_missing));
  if (choice.victim == BudgetPolicy::waiter || choice.victim == BudgetPolicy::none || choice.loop == loop_.index()) {
    return false;
  }
  EventLoop& holder = *core_.loops[choice.loop];
  core_.budget.shed_begins();
  holder.order().needed(BudgetPolicy::kind_of(choice.victim)).fetch_add(1, std::memory_order_relaxed);
  // The holder lets this fiber go once it has done the closes asked of it.
  Parked shed;
  shed.home = &loop_;
  shed.fiber = running;
  holder.unpark_after_sheds(shed);
  running->park(shed);
  return true;
}

// A descriptor a request holds counts as a connection.
void LoopShedding::hold_descriptor(bool held) noexcept {
  if (!held) {
    core_.budget.closed();
    return;
  }
  core_.budget.opened();
  if (!core_.budget.due(BudgetPolicy::Reason::descriptor_held)) return;
  core_.budget.shed_begins();
  if (!shed_chosen(BudgetPolicy::first_tried(BudgetPolicy::Reason::descriptor_held), loop_.running(),
                   BudgetPolicy::Reason::descriptor_held)) {
    core_.budget.shed_ends();
  }
}

// What this loop was asked for may since have gone elsewhere: the connection
// became busy or closed, or another loop now has an older one. The request
// then goes on to what the policy chooses now, from the same kind on, and
// lapses when it is no longer due.
void LoopShedding::take_shed_requests() {
  ShedOrder& order = loop_.order();
  order.publish();
  for (ShedOrder::Kind kind : {ShedOrder::idle, ShedOrder::arriving, ShedOrder::answering}) {
    const BudgetPolicy::Victim first = BudgetPolicy::victim_of(kind);
    for (std::size_t n = order.wanted(kind).exchange(0, std::memory_order_relaxed); n > 0; --n) {
      if (core_.budget.due(BudgetPolicy::Reason::asked_wanted) &&
          shed_chosen(first, nullptr, BudgetPolicy::Reason::asked_wanted)) {
        continue;
      }
      core_.budget.shed_ends();
    }
    for (std::size_t n = order.needed(kind).exchange(0, std::memory_order_relaxed); n > 0; --n) {
      if (shed_chosen(first, nullptr, BudgetPolicy::Reason::asked_needed)) continue;
      core_.budget.shed_ends();
    }
  }
}

}  // namespace platform::http
