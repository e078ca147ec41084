#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/http/shedding/shed_order.hpp"

namespace platform::http {

class Connection;

// What the server closes, and in which order, to keep descriptors for the
// requests in progress. Past the budget of connections (and whenever a
// request finds no descriptor left) one of these goes, the first kind that
// any loop has:
//   1. an idle connection (no byte of a head here), idle longest;
//   2. a stalled peer: a connection whose head is arriving, arriving
//      longest, or a request whose body comes slower than body_floor
//      (bytes a second, over the last pace_window) for stall_grace;
//   3. a request still waiting for a tool slot, the one that came last,
//      which is answered 503: its client tries once more, and those waiting
//      longest keep their place;
//   4. a connection whose answer has made no progress (the peer has taken
//      no byte of it) for stall_grace at least, or whose peer has never
//      taken a byte of it, stalled longest.
// An answer whose peer took a byte within stall_grace, a body that comes
// fast enough, and above all a tool run that has started, are never chosen.
// Each loop keeps the lists of its own connections; others see them as of
// the end of that loop's last batch. The server owns one; every loop
// consults it.
class BudgetPolicy {
 public:
  enum Victim : unsigned { idle = 0, stalled_head = 1, waiter = 2, stalled_answer = 3, none = 4 };
  struct Choice {
    Victim victim = none;
    std::size_t loop = 0;  // whose connection; for a waiter, any
    bool operator==(const Choice&) const = default;
  };
  // The list of a loop's ShedOrder that holds the connections of a victim
  // other than a waiter.
  static ShedOrder::Kind kind_of(Victim victim) noexcept;
  static Victim victim_of(ShedOrder::Kind kind) noexcept;

  // What counts as progress. A body that comes at body_floor bytes a second
  // or faster, over the last pace_window, makes progress; an answer whose
  // peer took a byte within stall_grace does.
  static constexpr std::uint64_t body_floor = 256;
  static constexpr std::chrono::seconds pace_window{10};
  static constexpr std::chrono::seconds stall_grace{3};
  // A stopping server cuts a peer that has made no progress for this long.
  static constexpr std::chrono::seconds stop_stall{5};
  // Where a body stands, steady clock nanoseconds: the time by which bytes
  // coming at the floor would have brought what it has. Given its stand
  // before (at the head's end, the time the head completed) and the bytes
  // that came since, at the time at; never later than at, nor earlier than
  // pace_window before it.
  static std::int64_t paced(std::int64_t stand, std::uint64_t bytes, std::int64_t at) noexcept;
  // From when a peer that stands at stand (a body's pace, or the time an
  // answer began to wait for its peer) may be shed.
  static std::int64_t ripe(std::int64_t stand) noexcept;
  // Whether a stopping server cuts a peer that stands at stand, at at.
  static bool cut_at_stop(std::int64_t stand, std::int64_t at) noexcept;

  // Closes asked for that may be under way at once before the loops stop
  // accepting until they are done.
  static constexpr std::size_t overdraft = 8;

  BudgetPolicy() = default;
  BudgetPolicy(const BudgetPolicy&) = delete;
  BudgetPolicy& operator=(const BudgetPolicy&) = delete;

  // Sets the loops up, the budget of connections and where the count of
  // requests waiting for a tool slot comes from.
  void configure(std::size_t loops, std::size_t budget, std::function<std::size_t()> waiting);
  std::size_t budget() const noexcept { return budget_; }
  ShedOrder& order(std::size_t loop) noexcept { return *orders_[loop]; }

  void opened() noexcept { open_.fetch_add(1, std::memory_order_relaxed); }
  void closed() noexcept { open_.fetch_sub(1, std::memory_order_relaxed); }
  // A shed close is asked for, and is done (its descriptor closed).
  void shed_begins() noexcept { shedding_.fetch_add(1, std::memory_order_relaxed); }
  void shed_ends() noexcept { shedding_.fetch_sub(1, std::memory_order_relaxed); }
  // Connections open, less those being shed, past the budget; 0
  // or less while the budget has some to spare.
  std::int64_t over_budget() const noexcept;
  // False while so many closes are under way that a new connection should
  // wait in the backlog until they are done.
  bool may_accept() const noexcept { return shedding_.load(std::memory_order_relaxed) < overdraft; }

  // Why a loop sheds. A descriptor that could not be had at all, or a close
  // that another loop asked for on that account, is shed even within the
  // budget; the others only past it.
  enum class Reason {
    new_connection,      // a connection was accepted
    descriptor_held,     // a request holds one descriptor more
    descriptor_missing,  // accept(2) or a request found no descriptor left
    asked_wanted,        // another loop asked, past the budget
    asked_needed,        // another loop asked, for a missing descriptor
  };
  // Whether a shed for reason is due now. For the asked reasons the close
  // asked for is among those under way already, so it is due while the
  // connections, counting it, are past the budget by one or more.
  bool due(Reason reason) const noexcept;
  // The kind tried first for reason: a held descriptor sheds a stalled head
  // or answer, each of which holds more than a socket, never an idle
  // connection, which a fresh client is not to lose to every file sent.
  // Asked closes start from the kind asked for.
  static Victim first_tried(Reason reason) noexcept;

  // Where a connection chosen to be shed stands, and what it does then.
  enum class Standing {
    waiting,         // idle, or a head arriving and nothing unread on it
    head_unread,     // no byte buffered, but the kernel holds some
    answer_stalled,  // its answer waits for the peer to take a byte
    body_stalled,    // its body comes slower than the floor
    serving,         // any other request in progress, a tool run above all
    closing,         // lingering or closed already
  };
  enum class Action {
    close,       // closes now
    cut,         // its wait to write or read fails and the fiber unwinds
    read_first,  // leaves the shed order and is read: a request is coming
    keep,        // stays; the next candidate is tried
  };
  static Action on_chosen(Standing standing) noexcept;

  // What goes next when loop here needs a descriptor, from the kind first on: the
  // first kind that any loop has, there the one that has waited longest
  // (here's lists as they are now, the others' as last published), spared
  // left out, those not ripe at at too.
  Choice choose(std::size_t here, const Connection* spared, Victim first = idle,
                std::int64_t at = ShedOrder::now()) const;

 private:
  std::vector<std::unique_ptr<ShedOrder>> orders_;
  std::function<std::size_t()> waiting_;
  std::size_t budget_ = 0;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> shedding_{0};
};

}  // namespace platform::http
