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

std::int64_t ShedOrder::now() noexcept { return std::chrono::steady_clock::now().time_since_epoch().count(); }

void ShedOrder::enter(Node& node, Kind kind) noexcept {
  if (node.is_linked() && node.kind == kind) return;
  const std::int64_t at = now();
  enter(node, kind, at, at);
}

void ShedOrder::enter(Node& node, Kind kind, std::int64_t since, std::int64_t ripe) noexcept {
  if (node.is_linked() && node.kind == kind) return;
  node.unlink();
  node.kind = kind;
  node.since = since;
  node.ripe = ripe;
  lists_[kind].push_back(node);
}

// The lists are in the order the nodes entered; the ones not ripe yet are
// mostly the newest, so the walk is short.
const ShedOrder::Node* ShedOrder::first_ripe(Kind kind, const Connection* spared, std::int64_t at) const noexcept {
  for (const Node& node : lists_[kind]) {
    if (node.owner != spared && node.ripe <= at) return &node;
  }
  return nullptr;
}

Connection* ShedOrder::oldest(Kind kind, const Connection* spared, std::int64_t at) const noexcept {
  const Node* node = first_ripe(kind, spared, at);
  return node == nullptr ? nullptr : node->owner;
}

std::int64_t ShedOrder::oldest_since(Kind kind, const Connection* spared, std::int64_t at) const noexcept {
  const Node* node = first_ripe(kind, spared, at);
  return node == nullptr ? none : node->since;
}

void ShedOrder::publish(std::int64_t at) noexcept {
  for (unsigned k = 0; k < kinds; ++k) {
    const std::int64_t since = oldest_since(static_cast<Kind>(k), nullptr, at);
    // Stores only on a change: other loops read the line rarely, this one
    // writes it at the end of every batch.
    if (published_[k].load(std::memory_order_relaxed) != since) published_[k].store(since, std::memory_order_relaxed);
  }
}

}  // namespace platform::http
