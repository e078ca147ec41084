#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::http {

class Connection;

// What one connection holds in its server's HeadLedger. The connection owns
// it; apart from owner and loop, its fields change only under the ledger's
// lock.
struct HeadCharge {
  Connection* owner = nullptr;
  // The index of the event loop that the connection lives on.
  std::size_t loop = 0;
  // The bytes charged; 0 while the connection holds no head.
  std::size_t bytes = 0;
  // The head is complete and its request admitted: it is never chosen to be
  // closed, and holds no place in the ledger's order.
  bool complete = false;
  // Chosen to be closed, and waiting in its loop's mailbox for that.
  bool to_shed = false;
  bool in_mailbox = false;
  std::multimap<std::size_t, HeadCharge*>::iterator place;
};

// The budget for the memory of every request head of a server, complete or
// not: at least 64 MiB, else a sixteenth of the physical memory.
std::size_t head_budget();

// One budget for the memory of request heads, shared by every loop of a
// server. Two kinds of head count against it: the input buffers of
// connections whose head has arrived in part and stalled, and what the
// requests whose head is complete keep until they end (their parsed fields
// and the bytes left in their buffers). When a head passes the budget, the
// stalled connections holding the most are closed, until the rest hold at
// most three quarters of it, so that closes come in rare runs. A complete
// head that would pass it while closing every stalled one would not do is
// refused, unless it would be the only complete one.
class HeadLedger {
 public:
  // What one charge decided.
  struct Shedding {
    // Chosen on the calling loop: the caller closes them.
    std::vector<HeadCharge*> here;
    // The loops whose mailbox got connections to close: the caller wakes them.
    std::vector<std::size_t> wake;
    // The diagnostic line of the decision; empty when none was made.
    std::string report;
  };

  // Before the loops run: the budget in bytes and the number of loops.
  void configure(std::size_t budget, std::size_t loops);
  std::size_t budget() const noexcept { return budget_; }

  // What admitting a complete head decided.
  struct Admission {
    // False: the request is to be refused, and c holds nothing.
    bool admitted = false;
    Shedding shedding;
  };

  // Sets what c holds to bytes (more than 0), on c's loop, while c reads a
  // head that is not complete. When the heads pass the budget, chooses whom
  // to close, never c itself, which is being read.
  Shedding charge(HeadCharge& c, std::size_t bytes);
  // On c's loop, for a complete head whose request may hold at most bytes
  // until it ends; c holds nothing yet. Admits it when it fits, closing
  // stalled heads as charge() does where that frees enough, and refuses it
  // when even closing all of them would leave the heads over the budget and
  // other complete heads hold memory. Locks only when the heads would pass
  // the budget.
  Admission admit(HeadCharge& c, std::size_t bytes);
  // Sets what an admitted c holds to what its request keeps, at most what
  // it was admitted with. Never locks.
  void settle(HeadCharge& c, std::size_t bytes) noexcept;
  // c holds no head any more: its partial head completed, its request ended,
  // its buffer went or it closed. Takes it out of its loop's mailbox too.
  // Locks only when c held a partial head.
  void release(HeadCharge& c) noexcept;
  // The connections of loop that other loops chose to close; each still
  // holds a partial head.
  std::vector<HeadCharge*> take_heads_to_shed(std::size_t loop);
  // Whether loop's mailbox may hold connections; without the lock, so that a
  // busy loop can look between connections and free their memory sooner
  // than its next wake.
  bool may_have_heads_to_shed(std::size_t loop) const noexcept {
    return loop < loops_ && pending_[loop].load(std::memory_order_relaxed);
  }

  // The bytes charged now, by heads of either kind.
  std::size_t total() const;
  // The bytes charged by complete heads.
  std::size_t complete_total() const noexcept { return complete_.load(std::memory_order_relaxed); }

 private:
  // How many stalled heads were chosen to be closed, and the bytes they hold.
  struct Chosen {
    std::size_t count = 0;
    std::size_t bytes = 0;
  };
  // Under the lock: chooses the largest stalled heads other than caller's
  // to close until held, the bytes counted now, is down to three quarters of
  // the budget; puts those of caller's loop in out, the others in their
  // loops' mailboxes.
  Chosen choose_largest(std::size_t held, const HeadCharge& caller, Shedding& out);
  // Under the lock: what the stalled heads not chosen yet hold, for the
  // decisions that do not lock.
  void publish_stalled() noexcept;

  std::size_t budget_ = 0;
  mutable std::mutex lock_;
  // The bytes of stalled heads, and of those of them chosen to be closed.
  std::size_t total_ = 0;
  std::size_t chosen_total_ = 0;
  std::atomic<std::size_t> stalled_held_{0};
  // Changed by every request on every loop: on a cache line of its own.
  alignas(64) std::atomic<std::size_t> complete_{0};
  std::multimap<std::size_t, HeadCharge*> entries_;
  std::vector<std::vector<HeadCharge*>> mailboxes_;
  std::size_t loops_ = 0;
  std::unique_ptr<std::atomic<bool>[]> pending_;
};

}  // namespace platform::http
