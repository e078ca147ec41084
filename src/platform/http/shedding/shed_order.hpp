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
// byte of a head here), the ones whose head is arriving, and the ones whose
// answer waits for the peer to take a byte. Which kind goes first is the
// RoomPolicy's. Only the loop's own thread changes the lists; what other
// loops may read or ask is atomic.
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
  };

  ShedOrder();
  ShedOrder(const ShedOrder&) = delete;
  ShedOrder& operator=(const ShedOrder&) = delete;

  // Puts the node at the end of the list of kind, unless it is in that list
  // already: it keeps the time it entered then.
  void enter(Node& node, Kind kind) noexcept;
  // The same with the time it entered given, in the steady clock's
  // nanoseconds.
  void enter(Node& node, Kind kind, std::int64_t since) noexcept;
  static void leave(Node& node) noexcept { node.unlink(); }
  // The connection of kind waiting longest, spared left out; nullptr when
  // there is none.
  Connection* oldest(Kind kind, const Connection* spared = nullptr) const noexcept;
  std::int64_t oldest_since(Kind kind, const Connection* spared = nullptr) const noexcept;

  // For other loops: when the oldest of each kind came, as of the last
  // publish(), and how many of each kind they ask this loop to close.
  void publish() noexcept;
  std::int64_t published(Kind kind) const noexcept { return published_[kind].load(std::memory_order_relaxed); }
  std::atomic<std::size_t>& wanted(Kind kind) noexcept { return wanted_[kind]; }
  // Closes asked for because a descriptor could not be had: done even when
  // the connections are within their budget.
  std::atomic<std::size_t>& needed(Kind kind) noexcept { return needed_[kind]; }

 private:
  using List = boost::intrusive::list<Node, boost::intrusive::constant_time_size<false>>;

  List lists_[kinds];
  std::atomic<std::int64_t> published_[kinds];
  std::atomic<std::size_t> wanted_[kinds];
  std::atomic<std::size_t> needed_[kinds];
};

}  // namespace platform::http
