#include "platform/http/shedding/head_ledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

using platform::http::HeadCharge;
using platform::http::HeadLedger;

// Stalled heads on two loops, made by name: "a" on loop 0 holding 10 bytes.
class Heads {
 public:
  explicit Heads(std::size_t budget) { ledger.configure(budget, 2); }
  // The ledger works with pointers to these charges, and charges_ is destroyed before ledger, so
  // each one is released here first. Some were released by the test already or were never
  // admitted; releasing those must change nothing.
  ~Heads() {
    for (HeadCharge& c : charges_) ledger.release(c);
  }

  // Makes an empty charge without telling the ledger. The loop is set before the first charge
  // because it decides whether a chosen head is returned directly or goes to a mailbox.
  HeadCharge& add(const std::string& name, std::size_t loop) {
    charges_.emplace_back();
    names_.push_back(name);
    charges_.back().loop = loop;
    return charges_.back();
  }
  // The name must have been added before, as an unknown one would index past the end.
  HeadCharge& operator[](const std::string& name) {
    auto at = std::find(names_.begin(), names_.end(), name);
    return charges_[static_cast<std::size_t>(at - names_.begin())];
  }
  // The names of charges, sorted.
  std::vector<std::string> names(const std::vector<HeadCharge*>& list) {
    std::vector<std::string> out;
    for (const HeadCharge* c : list) {
      for (std::size_t i = 0; i < charges_.size(); ++i) {
        // Matching is by address, so the ledger has to hand back the very objects it was given,
        // not copies.
        if (&charges_[i] == c) out.push_back(names_[i]);
      }
    }
    // Sorting leaves the order of choice out of the comparison; the tests check which heads were
    // chosen.
    std::sort(out.begin(), out.end());
    return out;
  }

  HeadLedger ledger;

 private:
  // A deque keeps its elements in place as it grows at the end, so references from add and
  // pointers in the ledger stay valid. A vector would move them.
  std::deque<HeadCharge> charges_;
  // Kept in step with charges_: the same index gives a head and its name.
  std::vector<std::string> names_;
};

struct Held {
  const char* name;
  std::size_t loop;
  std::size_t bytes;
};

struct ChoiceCase {
  const char* what;
  std::vector<Held> before;           // charged in this order, the last one is read now
  std::vector<std::string> here;      // chosen on loop 0, the current one's
  std::vector<std::string> mailbox1;  // chosen on loop 1
  const char* report;
};

TEST(HeadLedgerTest, PassingTheBudgetClosesTheLargestStalledHeadsDownToThreeQuarters) {
  // A budget of 4 MiB, of which three quarters are 3 MiB.
  constexpr std::size_t k = 1024;
  // In the second case the heads hold 4162 KiB against 4096. Closing "b" leaves 3138, still above
  // the 3072 of three quarters, so "a" goes too and leaves 2128; "d" with 900 stays. The first
  // case reaches exactly 4096, which is not yet over.
  const std::vector<ChoiceCase> cases = {
      {"up to the budget nothing happens", {{"a", 0, 2048 * k}, {"b", 1, 1024 * k}, {"now", 0, 1024 * k}}, {}, {}, ""},
      {"the largest go first, on either loop",
       {{"small", 0, 16 * k},
        {"a", 1, 1010 * k},
        {"b", 0, 1024 * k},
        {"c", 1, 512 * k},
        {"d", 0, 900 * k},
        {"now", 0, 700 * k}},
       {"b"},
       {"a"},
       "http: request heads hold 4.1 MiB, over the budget of 4.0 MiB; closing the 2 stalled connections "
       "holding the most (2.0 MiB)"},
      {"the head being read is never chosen, however large, and closes go on below the budget",
       {{"a", 1, 256 * k}, {"b", 1, 512 * k}, {"c", 0, 128 * k}, {"d", 1, 2048 * k}, {"now", 0, 2500 * k}},
       {},
       {"b", "d"},
       "http: request heads hold 5.3 MiB, over the budget of 4.0 MiB; closing the 2 stalled connections "
       "holding the most (2.5 MiB)"},
      {"one may be enough",
       {{"a", 1, 1024 * k}, {"b", 0, 3072 * k}, {"now", 0, 16 * k}},
       {"b"},
       {},
       "http: request heads hold 4.0 MiB, over the budget of 4.0 MiB; closing the stalled connection "
       "holding the most (3.0 MiB)"},
      {"with nothing else to close nothing is said", {{"now", 1, 5 * 1024 * k}}, {}, {}, ""},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    Heads heads(4 * 1024 * k);
    HeadLedger::Shedding last;
    // Only the result of the last charge is kept, since the earlier ones stay within the budget in
    // each case.
    for (const Held& h : c.before) last = heads.ledger.charge(heads.add(h.name, h.loop), h.bytes);
    EXPECT_EQ(heads.names(last.here), c.here);
    EXPECT_EQ(heads.names(heads.ledger.take_heads_to_shed(1)), c.mailbox1);
    // A loop is woken only if something was put in its mailbox; the calling loop needs no wake for
    // its own heads.
    EXPECT_EQ(last.wake, c.mailbox1.empty() ? std::vector<std::size_t>{} : std::vector<std::size_t>{1});
    EXPECT_EQ(last.report, c.report);
    EXPECT_TRUE(heads.ledger.take_heads_to_shed(0).empty()) << "the calling loop closes its own";
  }
}

TEST(HeadLedgerTest, ChosenHeadsAreNeitherCountedNorChosenAgainAndLeaveTheMailboxWhenTheyLeave) {
  Heads heads(100);
  heads.ledger.charge(heads.add("a", 1), 50);
  heads.ledger.charge(heads.add("b", 1), 40);
  HeadCharge& now = heads.add("now", 0);
  // 50 + 40 + 20 is 110, over 100. Without "a" 60 remain, under the 75 of three quarters, so "b"
  // is spared for now.
  HeadLedger::Shedding first = heads.ledger.charge(now, 20);
  EXPECT_EQ(first.wake, std::vector<std::size_t>{1});
  EXPECT_NE(first.report, "");
  EXPECT_TRUE(heads.ledger.may_have_heads_to_shed(1));
  EXPECT_FALSE(heads.ledger.may_have_heads_to_shed(0));

  // Until loop 1 closes "a", it still holds its bytes but they are not
  // counted again: with 80 held there is nothing to decide.
  EXPECT_EQ(heads.ledger.charge(now, 40).report, "");
  // A charge replaces the head's earlier bytes instead of adding to them: 50 + 40 + 40, with the
  // chosen "a" still included.
  EXPECT_EQ(heads.ledger.total(), 130u);

  // Past the budget again "b" is chosen, and "a" not a second time.
  HeadLedger::Shedding second = heads.ledger.charge(now, 70);
  EXPECT_NE(second.report, "");
  // Loop 1 is named again although "a" is still waiting in its mailbox. Uncounted "a" aside, 40 +
  // 70 passed the budget.
  EXPECT_EQ(second.wake, std::vector<std::size_t>{1});

  // "b" completes its head before loop 1 looks: loop 1 closes "a" alone.
  heads.ledger.release(heads["b"]);
  EXPECT_EQ(heads.names(heads.ledger.take_heads_to_shed(1)), std::vector<std::string>{"a"});
  EXPECT_FALSE(heads.ledger.may_have_heads_to_shed(1));
  // Taking "a" from the mailbox gave none of its bytes back; this release does, leaving the 70 of
  // "now".
  heads.ledger.release(heads["a"]);
  EXPECT_EQ(heads.ledger.total(), 70u);

  // Back in the ledger, "b" counts like any other: it passes the budget
  // and "now" is chosen on the other loop.
  HeadLedger::Shedding third = heads.ledger.charge(heads["b"], 40);
  EXPECT_EQ(third.wake, std::vector<std::size_t>{0});
  // "now" completes its head: the mailbox it leaves is empty again.
  EXPECT_TRUE(heads.ledger.may_have_heads_to_shed(0));
  heads.ledger.release(now);
  EXPECT_FALSE(heads.ledger.may_have_heads_to_shed(0));
  EXPECT_TRUE(heads.ledger.take_heads_to_shed(0).empty());
}

}  // namespace

namespace {

// Stall charges a head still being read, which may be chosen for closing. Admit charges a complete
// one, which is not chosen but may be refused.
enum class Op { stall, admit, settle, release };

// One step of a connection's life in the ledger, and what the ledger then
// decided and holds.
struct Step {
  const char* what;
  Op op;
  const char* name;
  // Places the head when its name first appears. Later steps must repeat it, because it also tells
  // which mailbox to look into.
  std::size_t loop;
  // The head's whole size after the step, not an increase; release ignores it.
  std::size_t bytes;
  bool admitted;                     // for admit
  std::vector<std::string> here;     // chosen on the step's loop
  std::vector<std::string> mailbox;  // chosen on the other loop
  std::size_t total;                 // charged after the step
  std::size_t complete;              // of which by complete heads
};

struct StepCase {
  const char* what;
  std::vector<Step> steps;
};

TEST(HeadLedgerTest, CompleteHeadsAreChargedUntilTheirRequestsEndAndRefusedWhenNoStalledHeadGivesWay) {
  // A budget of 4 MiB, of which three quarters are 3 MiB.
  constexpr std::size_t k = 1024;
  const std::vector<StepCase> cases = {
      {"a request holds its charge from admission to its end, settled to what it keeps",
       {{"admitted with its buffer and parsed fields", Op::admit, "a", 0, 3000 * k, true, {}, {}, 3000 * k, 3000 * k},
        {"its buffer given back", Op::settle, "a", 0, 1000 * k, true, {}, {}, 1000 * k, 1000 * k},
        {"a second fits beside it", Op::admit, "b", 1, 3000 * k, true, {}, {}, 4000 * k, 4000 * k},
        {"a third does not, and shedding nothing stalled could fit it",
         Op::admit,
         "c",
         0,
         100 * k,
         false,
         {},
         {},
         4000 * k,
         4000 * k},
        {"a refused head settles nothing", Op::settle, "c", 0, 50 * k, true, {}, {}, 4000 * k, 4000 * k},
        {"and its release changes nothing", Op::release, "c", 0, 0, true, {}, {}, 4000 * k, 4000 * k},
        {"the first request ends", Op::release, "a", 0, 0, true, {}, {}, 3000 * k, 3000 * k},
        {"now the third fits", Op::admit, "c", 0, 1000 * k, true, {}, {}, 4000 * k, 4000 * k}}},
      {"stalled heads are closed, largest first down to three quarters, to admit a complete one",
       {{"", Op::stall, "s1", 1, 1024 * k, true, {}, {}, 1024 * k, 0},
        {"", Op::stall, "s2", 0, 512 * k, true, {}, {}, 1536 * k, 0},
        {"", Op::stall, "s3", 1, 256 * k, true, {}, {}, 1792 * k, 0},
        {"", Op::admit, "a", 0, 1500 * k, true, {}, {}, 3292 * k, 1500 * k},
        {"over the budget: s1 and s2 go, s3 stays",
         Op::admit,
         "b",
         0,
         1000 * k,
         true,
         {"s2"},
         {"s1"},
         4292 * k,
         2500 * k},
        {"closed, they are no longer charged", Op::release, "s1", 1, 0, true, {}, {}, 3268 * k, 2500 * k},
        {"", Op::release, "s2", 0, 0, true, {}, {}, 2756 * k, 2500 * k}}},
      {"complete heads count when a stalled head grows",
       {{"", Op::admit, "a", 0, 3000 * k, true, {}, {}, 3000 * k, 3000 * k},
        {"", Op::stall, "s1", 1, 512 * k, true, {}, {}, 3512 * k, 3000 * k},
        {"the growing one is spared, the other stalled one goes",
         Op::stall,
         "s2",
         0,
         600 * k,
         true,
         {},
         {"s1"},
         4112 * k,
         3000 * k}}},
      {"a head alone is admitted however large, and closes every stalled head",
       {{"", Op::stall, "s1", 1, 100 * k, true, {}, {}, 100 * k, 0},
        {"", Op::admit, "a", 0, 5000 * k, true, {}, {"s1"}, 5100 * k, 5000 * k},
        {"but none beside it then", Op::admit, "b", 1, 16 * k, false, {}, {}, 5100 * k, 5000 * k}}},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.what);
    Heads heads(4 * 1024 * k);
    std::vector<std::string> known;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::string(s.name) + ": " + s.what);
      if (std::find(known.begin(), known.end(), s.name) == known.end()) {
        heads.add(s.name, s.loop);
        known.push_back(s.name);
      }
      HeadCharge& charge = heads[s.name];
      HeadLedger::Shedding shedding;
      switch (s.op) {
        case Op::stall: shedding = heads.ledger.charge(charge, s.bytes); break;
        case Op::admit: {
          HeadLedger::Admission admission = heads.ledger.admit(charge, s.bytes);
          EXPECT_EQ(admission.admitted, s.admitted);
          EXPECT_EQ(charge.bytes, s.admitted ? s.bytes : 0);
          shedding = std::move(admission.shedding);
          break;
        }
        case Op::settle: heads.ledger.settle(charge, s.bytes); break;
        case Op::release: heads.ledger.release(charge); break;
      }
      EXPECT_EQ(heads.names(shedding.here), s.here);
      EXPECT_EQ(heads.names(heads.ledger.take_heads_to_shed(1 - s.loop)), s.mailbox);
      EXPECT_EQ(shedding.report.empty(), s.here.empty() && s.mailbox.empty()) << shedding.report;
      EXPECT_EQ(heads.ledger.total(), s.total);
      EXPECT_EQ(heads.ledger.complete_total(), s.complete);
    }
  }
}

// The 4.5 MiB reported are 2048 KiB stalled plus 1024 and 1536 KiB complete, the newly admitted
// head included. Closing the stalled one leaves 2.5 MiB, under three quarters.
TEST(HeadLedgerTest, TheReportOfClosesForACompleteHeadCountsEveryKindOfHead) {
  constexpr std::size_t k = 1024;
  Heads heads(4 * 1024 * k);
  heads.ledger.charge(heads.add("stalled", 1), 2048 * k);
  heads.ledger.admit(heads.add("a", 0), 1024 * k);
  HeadLedger::Admission admission = heads.ledger.admit(heads.add("b", 0), 1536 * k);
  EXPECT_TRUE(admission.admitted);
  EXPECT_EQ(admission.shedding.wake, std::vector<std::size_t>{1});
  EXPECT_EQ(admission.shedding.report,
            "http: request heads hold 4.5 MiB, over the budget of 4.0 MiB; closing the stalled connection holding "
            "the most (2.0 MiB)");
}

}  // namespace
