#include "platform/http/head_ledger.hpp"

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
  ~Heads() {
    for (HeadCharge& c : charges_) ledger.release(c);
  }

  HeadCharge& add(const std::string& name, std::size_t loop) {
    charges_.emplace_back();
    names_.push_back(name);
    charges_.back().loop = loop;
    return charges_.back();
  }
  HeadCharge& operator[](const std::string& name) {
    auto at = std::find(names_.begin(), names_.end(), name);
    return charges_[static_cast<std::size_t>(at - names_.begin())];
  }
  // The names of charges, sorted.
  std::vector<std::string> names(const std::vector<HeadCharge*>& list) {
    std::vector<std::string> out;
    for (const HeadCharge* c : list) {
      for (std::size_t i = 0; i < charges_.size(); ++i) {
        if (&charges_[i] == c) out.push_back(names_[i]);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  HeadLedger ledger;

 private:
  std::deque<HeadCharge> charges_;
  std::vector<std::string> names_;
};

struct Held {
  const char* name;
  std::size_t loop;
  std::size_t bytes;
};

struct ChoiceCase {
  const char* what;
  std::vector<Held> before;  // charged in this order, the last one is read now
  std::vector<std::string> here;    // chosen on loop 0, the current one's
  std::vector<std::string> inbox1;  // chosen on loop 1
  const char* report;
};

TEST(HeadLedgerTest, PassingTheBudgetClosesTheLargestStalledHeadsDownToThreeQuarters) {
  // A budget of 4 MiB, of which three quarters are 3 MiB.
  constexpr std::size_t k = 1024;
  const std::vector<ChoiceCase> cases = {
      {"up to the budget nothing happens",
       {{"a", 0, 2048 * k}, {"b", 1, 1024 * k}, {"now", 0, 1024 * k}},
       {},
       {},
       ""},
      {"the largest go first, on either loop",
       {{"small", 0, 16 * k}, {"a", 1, 1010 * k}, {"b", 0, 1024 * k}, {"c", 1, 512 * k}, {"d", 0, 900 * k},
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
    for (const Held& h : c.before) last = heads.ledger.charge(heads.add(h.name, h.loop), h.bytes);
    EXPECT_EQ(heads.names(last.here), c.here);
    EXPECT_EQ(heads.names(heads.ledger.take_doomed(1)), c.inbox1);
    EXPECT_EQ(last.wake, c.inbox1.empty() ? std::vector<std::size_t>{} : std::vector<std::size_t>{1});
    EXPECT_EQ(last.report, c.report);
    EXPECT_TRUE(heads.ledger.take_doomed(0).empty()) << "the calling loop closes its own";
  }
}

TEST(HeadLedgerTest, ChosenHeadsAreNeitherCountedNorChosenAgainAndLeaveTheInboxWhenTheyLeave) {
  Heads heads(100);
  heads.ledger.charge(heads.add("a", 1), 50);
  heads.ledger.charge(heads.add("b", 1), 40);
  HeadCharge& now = heads.add("now", 0);
  HeadLedger::Shedding first = heads.ledger.charge(now, 20);
  EXPECT_EQ(first.wake, std::vector<std::size_t>{1});
  EXPECT_NE(first.report, "");
  EXPECT_TRUE(heads.ledger.may_have_doomed(1));
  EXPECT_FALSE(heads.ledger.may_have_doomed(0));

  // Until loop 1 closes "a", it still holds its bytes but they are not
  // counted again: with 80 held there is nothing to decide.
  EXPECT_EQ(heads.ledger.charge(now, 40).report, "");
  EXPECT_EQ(heads.ledger.total(), 130u);

  // Past the budget again "b" is chosen, and "a" not a second time.
  HeadLedger::Shedding second = heads.ledger.charge(now, 70);
  EXPECT_NE(second.report, "");
  EXPECT_EQ(second.wake, std::vector<std::size_t>{1});

  // "b" completes its head before loop 1 looks: loop 1 closes "a" alone.
  heads.ledger.release(heads["b"]);
  EXPECT_EQ(heads.names(heads.ledger.take_doomed(1)), std::vector<std::string>{"a"});
  EXPECT_FALSE(heads.ledger.may_have_doomed(1));
  heads.ledger.release(heads["a"]);
  EXPECT_EQ(heads.ledger.total(), 70u);

  // Back in the ledger, "b" counts like any other: it passes the budget
  // and "now" is chosen on the other loop.
  HeadLedger::Shedding third = heads.ledger.charge(heads["b"], 40);
  EXPECT_EQ(third.wake, std::vector<std::size_t>{0});
  // "now" completes its head: the inbox it leaves is empty again.
  EXPECT_TRUE(heads.ledger.may_have_doomed(0));
  heads.ledger.release(now);
  EXPECT_FALSE(heads.ledger.may_have_doomed(0));
  EXPECT_TRUE(heads.ledger.take_doomed(0).empty());
}

}  // namespace
