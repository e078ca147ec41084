/*
 * Decides whether a connection must go, which kind to try first and which loop should give one up;
 * it closes nothing itself. due() weighs the atomic counters against the budget, and choose()
 * compares the oldest times held in each loop's ShedOrder. configure() has to come first, because
 * it builds those lists.
 */
#include "platform/http/shedding/room_policy.hpp"

namespace platform::http {

void RoomPolicy::configure(std::size_t loops, std::size_t budget, std::function<std::size_t()> waiting) {
  orders_.clear();
  for (std::size_t i = 0; i < loops; ++i) orders_.push_back(std::make_unique<ShedOrder>());
  budget_ = budget;
  waiting_ = std::move(waiting);
}

std::int64_t RoomPolicy::over_budget() const noexcept {
  const auto open = static_cast<std::int64_t>(open_.load(std::memory_order_relaxed));
  const auto closing = static_cast<std::int64_t>(shedding_.load(std::memory_order_relaxed));
  return open - closing - static_cast<std::int64_t>(budget_);
}

bool RoomPolicy::due(Reason reason) const noexcept {
  switch (reason) {
    case Reason::new_connection:
    case Reason::descriptor_held: return over_budget() > 0;
    // The close asked for already counts as closing: with 101 open, 1 closing and a budget of 100,
    // over_budget() is 0, yet the close is still due.
    case Reason::asked_wanted: return over_budget() + 1 > 0;
    case Reason::descriptor_missing:
    case Reason::asked_needed: return true;
  }
  return false;
}

RoomPolicy::Victim RoomPolicy::first_tried(Reason reason) noexcept {
  return reason == Reason::descriptor_held ? stalled_head : idle;
}

RoomPolicy::Action RoomPolicy::on_chosen(Standing standing) noexcept {
  switch (standing) {
    case Standing::waiting: return Action::close;
    case Standing::answer_stalled: return Action::cut_answer;
    case Standing::head_unread: return Action::read_first;
    case Standing::serving:
    case Standing::closing: return Action::keep;
  }
  return Action::keep;
}

RoomPolicy::Choice RoomPolicy::choose(std::size_t here, const Connection* spared, Victim first) const {
  for (unsigned v = first; v < waiter; ++v) {
    // The cast relies on the first three victims having the same values as the ShedOrder kinds.
    const auto kind = static_cast<ShedOrder::Kind>(v);
    Choice chosen;
    std::int64_t oldest = ShedOrder::none;
    for (std::size_t loop = 0; loop < orders_.size(); ++loop) {
      const ShedOrder& order = *orders_[loop];
      const std::int64_t since = loop == here ? order.oldest_since(kind, spared) : order.published(kind);
      // An empty list gives none, the largest value, so it never wins; on a tie the lower loop
      // index stays.
      if (since < oldest) {
        oldest = since;
        chosen = {static_cast<Victim>(v), loop};
      }
    }
    if (chosen.victim != none) return chosen;
  }
  if (first <= waiter && waiting_ && waiting_() > 0) return {waiter, here};
  return {};
}

}  // namespace platform::http
