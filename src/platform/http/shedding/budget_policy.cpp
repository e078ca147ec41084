#include "platform/http/shedding/budget_policy.hpp"

#include <algorithm>

namespace platform::http {

void BudgetPolicy::configure(std::size_t loops, std::size_t budget, std::function<std::size_t()> waiting) {
  orders_.clear();
  for (std::size_t i = 0; i < loops; ++i) orders_.push_back(std::make_unique<ShedOrder>());
  budget_ = budget;
  waiting_ = std::move(waiting);
}

std::int64_t BudgetPolicy::over_budget() const noexcept {
  const auto open = static_cast<std::int64_t>(open_.load(std::memory_order_relaxed));
  const auto closing = static_cast<std::int64_t>(shedding_.load(std::memory_order_relaxed));
  return open - closing - static_cast<std::int64_t>(budget_);
}

bool BudgetPolicy::due(Reason reason) const noexcept {
  switch (reason) {
    case Reason::new_connection:
    case Reason::descriptor_held: return over_budget() > 0;
    case Reason::asked_wanted: return over_budget() + 1 > 0;
    case Reason::descriptor_missing:
    case Reason::asked_needed: return true;
  }
  return false;
}

ShedOrder::Kind BudgetPolicy::kind_of(Victim victim) noexcept {
  switch (victim) {
    case stalled_head: return ShedOrder::arriving;
    case stalled_answer: return ShedOrder::answering;
    default: return ShedOrder::idle;
  }
}

BudgetPolicy::Victim BudgetPolicy::victim_of(ShedOrder::Kind kind) noexcept {
  switch (kind) {
    case ShedOrder::arriving: return stalled_head;
    case ShedOrder::answering: return stalled_answer;
    case ShedOrder::idle: break;
  }
  return idle;
}

namespace {

constexpr std::int64_t nanoseconds(std::chrono::seconds s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(s).count();
}

}  // namespace

std::int64_t BudgetPolicy::paced(std::int64_t stand, std::uint64_t bytes, std::int64_t at) noexcept {
  constexpr std::int64_t window = nanoseconds(pace_window);
  stand = std::max(stand, at - window);
  // More than a window's worth at the floor brings it to at in any case.
  const std::uint64_t counted =
      std::min<std::uint64_t>(bytes, body_floor * static_cast<std::uint64_t>(pace_window.count()));
  stand += static_cast<std::int64_t>(counted * 1'000'000'000 / body_floor);
  return std::min(stand, at);
}

std::int64_t BudgetPolicy::ripe(std::int64_t stand) noexcept { return stand + nanoseconds(stall_grace); }

bool BudgetPolicy::cut_at_stop(std::int64_t stand, std::int64_t at) noexcept {
  return at - stand >= nanoseconds(stop_stall);
}

BudgetPolicy::Victim BudgetPolicy::first_tried(Reason reason) noexcept {
  return reason == Reason::descriptor_held ? stalled_head : idle;
}

BudgetPolicy::Action BudgetPolicy::on_chosen(Standing standing) noexcept {
  switch (standing) {
    case Standing::waiting: return Action::close;
    case Standing::answer_stalled:
    case Standing::body_stalled: return Action::cut;
    case Standing::head_unread: return Action::read_first;
    case Standing::serving:
    case Standing::closing: return Action::keep;
  }
  return Action::keep;
}

BudgetPolicy::Choice BudgetPolicy::choose(std::size_t here, const Connection* spared, Victim first,
                                          std::int64_t at) const {
  for (unsigned v = first; v < none; ++v) {
    const auto victim = static_cast<Victim>(v);
    if (victim == waiter) {
      if (waiting_ && waiting_() > 0) return {waiter, here};
      continue;
    }
    const ShedOrder::Kind kind = kind_of(victim);
    Choice chosen;
    std::int64_t oldest = ShedOrder::none;
    for (std::size_t loop = 0; loop < orders_.size(); ++loop) {
      const ShedOrder& order = *orders_[loop];
      const std::int64_t since = loop == here ? order.oldest_since(kind, spared, at) : order.published(kind);
      if (since < oldest) {
        oldest = since;
        chosen = {victim, loop};
      }
    }
    if (chosen.victim != none) return chosen;
  }
  return {};
}

}  // namespace platform::http
