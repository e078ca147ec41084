/*
 * Keeps one loop's connections in a list per kind, new entries at the back, so that the front is
 * the one waiting longest. The owning loop edits the lists, and publish() copies each front's time
 * into an atomic for the others.
 */
#include "platform/http/shedding/shed_order.hpp"

#include <chrono>

namespace platform::http {

ShedOrder::ShedOrder() {
  for (unsigned k = 0; k < kinds; ++k) {
    published_[k].store(none, std::memory_order_relaxed);
    wanted_[k].store(0, std::memory_order_relaxed);
    needed_[k].store(0, std::memory_order_relaxed);
  }
}

void ShedOrder::enter(Node& node, Kind kind) noexcept {
  if (node.is_linked() && node.kind == kind) return;
  enter(node, kind, std::chrono::steady_clock::now().time_since_epoch().count());
}

// Times given must not go backwards within a kind, since readers take the front as the oldest
// without comparing.
void ShedOrder::enter(Node& node, Kind kind, std::int64_t since) noexcept {
  if (node.is_linked() && node.kind == kind) return;
  // A node sits in one list at a time; unlink() does nothing when it is in none.
  node.unlink();
  node.kind = kind;
  node.since = since;
  lists_[kind].push_back(node);
}

Connection* ShedOrder::oldest(Kind kind, const Connection* spared) const noexcept {
  for (const Node& node : lists_[kind]) {
    if (node.owner != spared) return node.owner;
  }
  return nullptr;
}

std::int64_t ShedOrder::oldest_since(Kind kind, const Connection* spared) const noexcept {
  for (const Node& node : lists_[kind]) {
    if (node.owner != spared) return node.since;
  }
  return none;
}

void ShedOrder::publish() noexcept {
  for (unsigned k = 0; k < kinds; ++k) {
    // An empty list publishes none, which replaces a time that no longer stands.
    const std::int64_t since = lists_[k].empty() ? none : lists_[k].front().since;
    // Stores only on a change: other loops read the line rarely, this one
    // writes it at the end of every batch.
    if (published_[k].load(std::memory_order_relaxed) != since) published_[k].store(since, std::memory_order_relaxed);
  }
}

}  // namespace platform::http
