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
  // The bytes charged; 0 while the connection holds no partial head.
  std::size_t bytes = 0;
  // Chosen to be closed, and waiting in its loop's inbox for that.
  bool doomed = false;
  bool in_inbox = false;
  std::multimap<std::size_t, HeadCharge*>::iterator place;
};

// The budget for the memory of every partially received head of a server:
// at least 64 MiB, else a sixteenth of the physical memory.
std::size_t head_budget();

// One budget for the input buffers of connections whose request head has
// arrived in part and stalled, shared by every loop of a server. When a head
// grows past it, the stalled connections holding the most are closed, until
// the rest hold at most three quarters of it, so that closes come in rare
// runs. A head that is complete within the read that brought it never gets
// here.
class HeadLedger {
 public:
  // What one charge decided.
  struct Shedding {
    // Chosen on the calling loop: the caller closes them.
    std::vector<HeadCharge*> here;
    // The loops whose inbox got connections to close: the caller wakes them.
    std::vector<std::size_t> wake;
    // The diagnostic line of the decision; empty when none was made.
    std::string report;
  };

  // Before the loops run: the budget in bytes and the number of loops.
  void configure(std::size_t budget, std::size_t loops);
  std::size_t budget() const noexcept { return budget_; }

  // Sets what c holds to bytes (more than 0), on c's loop, while c reads a
  // head that is not complete. When the heads pass the budget, chooses whom
  // to close, never c itself, which is being read.
  Shedding charge(HeadCharge& c, std::size_t bytes);
  // c holds no partial head any more: its head completed, its buffer went or
  // it closed. Takes it out of its loop's inbox too. Locks only when c was
  // charged.
  void release(HeadCharge& c) noexcept;
  // The connections of loop that other loops chose to close; each still
  // holds a partial head.
  std::vector<HeadCharge*> take_doomed(std::size_t loop);
  // Whether loop's inbox may hold connections; without the lock, so that a
  // busy loop can look between connections and free their memory sooner
  // than its next wake.
  bool may_have_doomed(std::size_t loop) const noexcept {
    return loop < loops_ && pending_[loop].load(std::memory_order_relaxed);
  }

  // The bytes charged now.
  std::size_t total() const;

 private:
  std::size_t budget_ = 0;
  mutable std::mutex lock_;
  std::size_t total_ = 0;
  std::size_t doomed_total_ = 0;
  std::multimap<std::size_t, HeadCharge*> entries_;
  std::vector<std::vector<HeadCharge*>> inboxes_;
  std::size_t loops_ = 0;
  std::unique_ptr<std::atomic<bool>[]> pending_;
};

}  // namespace platform::http
