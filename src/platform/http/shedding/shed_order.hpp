#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <boost/intrusive/list.hpp>

namespace platform::http {

class Connection;

// The connections of one loop that may be shed, each kind by
// how long it has waited: the idle ones (accepted or between requests, no
// byte of a head here), the ones whose head or body is arriving, and the ones
// whose answer waits for the peer to take a byte. A connection may be in a
// list before it may be chosen: a body that still comes fast enough, or an
// answer whose peer took bytes a moment ago, ripens only later. Which kind
// goes first is the BudgetPolicy's. Only the loop's own thread changes the
// lists; what other loops may read or ask is atomic.
class ShedOrder {
 public:
  enum Kind : unsigned { idle = 0, arriving = 1, answering = 2 };
  static constexpr unsigned kinds = 3;
  static constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max();

  // A connection's place in one of the lists.
  struct Node : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
    Connection* owner = nullptr;
    Kind kind = idle;
    std::int64_t since = 0;  // steady clock, nanoseconds
    // From when it may be chosen; since unless given.
    std::int64_t ripe = 0;
  };

  // The steady clock now, in nanoseconds.
  static std::int64_t now() noexcept;

  ShedOrder();
  ShedOrder(const ShedOrder&) = delete;
  ShedOrder& operator=(const ShedOrder&) = delete;

  // Puts the node at the end of the list of kind, unless it is in that list
  // already: it keeps the time it entered then.
  void enter(Node& node, Kind kind) noexcept;
  // The same with the time it entered given, in the steady clock's
  // nanoseconds.
  void enter(Node& node, Kind kind, std::int64_t since) noexcept { enter(node, kind, since, since); }
  // The same with the time it may be chosen from given too.
  void enter(Node& node, Kind kind, std::int64_t since, std::int64_t ripe) noexcept;
  static void leave(Node& node) noexcept { node.unlink(); }
  // The connection of kind waiting longest that may be chosen at now,
  // spared left out; nullptr when there is none.
  Connection* oldest(Kind kind, const Connection* spared = nullptr, std::int64_t at = now()) const noexcept;
  std::int64_t oldest_since(Kind kind, const Connection* spared = nullptr, std::int64_t at = now()) const noexcept;

  // For other loops: when the oldest of each kind that may be chosen came,
  // as of the last publish(), and how many of each kind they ask this loop
  // to close.
  void publish(std::int64_t at = now()) noexcept;
  std::int64_t published(Kind kind) const noexcept { return published_[kind].load(std::memory_order_relaxed); }
  std::atomic<std::size_t>& wanted(Kind kind) noexcept { return wanted_[kind]; }
  // Closes asked for because a descriptor could not be had: done even when
  // the connections are within their budget.
  std::atomic<std::size_t>& needed(Kind kind) noexcept { return needed_[kind]; }

 private:
  using List = boost::intrusive::list<Node, boost::intrusive::constant_time_size<false>>;

  const Node* first_ripe(Kind kind, const Connection* spared, std::int64_t at) const noexcept;

  List lists_[kinds];
  std::atomic<std::int64_t> published_[kinds];
  std::atomic<std::size_t> wanted_[kinds];
  std::atomic<std::size_t> needed_[kinds];
};

}  // namespace platform::http
