#include "platform/http/shedding/head_ledger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace platform::http {

namespace {

constexpr std::size_t mebibyte = std::size_t{1} << 20;
constexpr std::size_t least_budget = 64 * mebibyte;

std::string mebibytes(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / static_cast<double>(mebibyte));
  return text;
}

}  // namespace

std::size_t head_budget() {
  // Set only by the tests, which need a budget they can pass with a few
  // connections; the service itself has no setting for it.
  if (const char* given = std::getenv("CONTAINER_API_TEST_HEAD_BUDGET"); given != nullptr && *given != '\0') {
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(given, &end, 10);
    if (*end == '\0' && bytes > 0) return static_cast<std::size_t>(bytes);
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return least_budget;
  return std::max(least_budget, static_cast<std::size_t>(pages) / 16 * static_cast<std::size_t>(page_size));
}

void HeadLedger::configure(std::size_t budget, std::size_t loops) {
  std::lock_guard<std::mutex> hold(lock_);
  budget_ = budget;
  mailboxes_.assign(loops, {});
  pending_ = std::make_unique<std::atomic<bool>[]>(loops);
  loops_ = loops;
}

namespace {

// The diagnostic line of a run of closes.
std::string shedding_report(std::size_t held, std::size_t budget, std::size_t n, std::size_t freed) {
  return "http: request heads hold " + mebibytes(held) + ", over the budget of " + mebibytes(budget) + "; closing " +
         (n == 1 ? std::string("the stalled connection") : "the " + std::to_string(n) + " stalled connections") +
         " holding the most (" + mebibytes(freed) + ")";
}

}  // namespace

HeadLedger::Chosen HeadLedger::choose_largest(std::size_t held, const HeadCharge& caller, Shedding& out) {
  std::vector<HeadCharge*> chosen;
  const std::size_t goal = budget_ - budget_ / 4;
  std::size_t left = held;
  for (auto it = entries_.rbegin(); it != entries_.rend() && left > goal; ++it) {
    HeadCharge* other = it->second;
    if (other == &caller || other->to_shed) continue;
    chosen.push_back(other);
    left -= other->bytes;
  }
  // Room first, so that nothing below fails halfway but an mailbox.
  out.here.reserve(chosen.size());
  out.wake.reserve(mailboxes_.size());
  std::size_t kept = 0;
  std::size_t freed = 0;
  for (HeadCharge* other : chosen) {
    if (other->loop != caller.loop) {
      try {
        mailboxes_.at(other->loop).push_back(other);
      } catch (const std::exception&) {
        // Without room in the mailbox the connection stays; the next
        // decision may choose it again.
        continue;
      }
      other->in_mailbox = true;
      pending_[other->loop].store(true, std::memory_order_relaxed);
      if (std::find(out.wake.begin(), out.wake.end(), other->loop) == out.wake.end()) {
        out.wake.push_back(other->loop);
      }
    } else {
      out.here.push_back(other);
    }
    other->to_shed = true;
    chosen_total_ += other->bytes;
    ++kept;
    freed += other->bytes;
  }
  publish_stalled();
  return {kept, freed};
}

void HeadLedger::publish_stalled() noexcept { stalled_held_.store(total_ - chosen_total_, std::memory_order_relaxed); }

HeadLedger::Shedding HeadLedger::charge(HeadCharge& c, std::size_t bytes) {
  Shedding out;
  // Only c's own loop changes what c holds, so it may look without the lock.
  if (bytes == c.bytes) return out;
  Chosen chosen;
  std::size_t held = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (c.bytes == 0) {
      c.place = entries_.emplace(bytes, &c);
    } else {
      // Moving the entry to its new order allocates nothing.
      auto node = entries_.extract(c.place);
      node.key() = bytes;
      c.place = entries_.insert(std::move(node));
    }
    const bool grew = bytes > c.bytes;
    total_ = total_ - c.bytes + bytes;
    if (c.to_shed) chosen_total_ = chosen_total_ - c.bytes + bytes;
    c.bytes = bytes;
    publish_stalled();
    // What is chosen already will be freed soon, and does not count again.
    held = total_ - chosen_total_ + complete_.load(std::memory_order_relaxed);
    if (!grew || held <= budget_) return out;
    chosen = choose_largest(held, c, out);
  }
  // Once the lock is let go, the chosen ones may close at any moment: the
  // report uses only what was counted under it.
  if (chosen.count > 0) out.report = shedding_report(held, budget_, chosen.count, chosen.bytes);
  return out;
}

HeadLedger::Admission HeadLedger::admit(HeadCharge& c, std::size_t bytes) {
  Admission out;
  // The common case decides without the lock: the other loops' charges may
  // change meanwhile, but each addition is seen by every later decision.
  const std::size_t complete = complete_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  c.bytes = bytes;
  c.complete = true;
  out.admitted = true;
  if (complete + stalled_held_.load(std::memory_order_relaxed) <= budget_) return out;

  Chosen chosen;
  std::size_t held = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const std::size_t complete_now = complete_.load(std::memory_order_relaxed);
    held = complete_now + total_ - chosen_total_;
    if (held <= budget_) return out;
    // Shedding every stalled head would not free enough, and other requests
    // hold what is left: this one waits for them to end.
    if (complete_now > budget_ && complete_now > bytes) {
      complete_.fetch_sub(bytes, std::memory_order_relaxed);
      c.bytes = 0;
      c.complete = false;
      out.admitted = false;
      return out;
    }
    chosen = choose_largest(held, c, out.shedding);
  }
  if (chosen.count > 0) out.shedding.report = shedding_report(held, budget_, chosen.count, chosen.bytes);
  return out;
}

void HeadLedger::settle(HeadCharge& c, std::size_t bytes) noexcept {
  if (!c.complete || bytes == c.bytes) return;
  if (bytes > c.bytes) {
    complete_.fetch_add(bytes - c.bytes, std::memory_order_relaxed);
  } else {
    complete_.fetch_sub(c.bytes - bytes, std::memory_order_relaxed);
  }
  c.bytes = bytes;
}

void HeadLedger::release(HeadCharge& c) noexcept {
  if (c.bytes == 0) return;
  if (c.complete) {
    complete_.fetch_sub(c.bytes, std::memory_order_relaxed);
    c.bytes = 0;
    c.complete = false;
    return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  entries_.erase(c.place);
  total_ -= c.bytes;
  if (c.to_shed) chosen_total_ -= c.bytes;
  publish_stalled();
  if (c.in_mailbox) {
    std::vector<HeadCharge*>& mailbox = mailboxes_[c.loop];
    mailbox.erase(std::remove(mailbox.begin(), mailbox.end(), &c), mailbox.end());
    if (mailbox.empty()) pending_[c.loop].store(false, std::memory_order_relaxed);
  }
  c.bytes = 0;
  c.to_shed = false;
  c.in_mailbox = false;
}

std::vector<HeadCharge*> HeadLedger::take_heads_to_shed(std::size_t loop) {
  std::vector<HeadCharge*> to_shed;
  std::lock_guard<std::mutex> hold(lock_);
  if (loop >= mailboxes_.size()) return to_shed;
  to_shed.swap(mailboxes_[loop]);
  pending_[loop].store(false, std::memory_order_relaxed);
  for (HeadCharge* c : to_shed) c->in_mailbox = false;
  return to_shed;
}

std::size_t HeadLedger::total() const {
  std::lock_guard<std::mutex> hold(lock_);
  return total_ + complete_.load(std::memory_order_relaxed);
}

}  // namespace platform::http
