// What the server sheds, step by step: connections of three
// kinds on several loops, each loop's lists seen by the others as last
// published, and requests waiting for a tool slot.
#include "platform/http/shedding/budget_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using platform::http::BudgetPolicy;
using platform::http::Connection;
using platform::http::ShedOrder;

// Connections on three loops, made by name. A node stands for its
// connection: the policy only compares and returns the pointers.
class Loops {
 public:
  explicit Loops(std::size_t waiting = 0) : waiting_(waiting) {
    policy.configure(3, 100, [this] { return waiting_; });
  }

  void enter(const std::string& name, std::size_t loop, ShedOrder::Kind kind, std::int64_t since,
             std::int64_t ripe = 0) {
    ShedOrder::Node& node = node_named(name);
    node.owner = reinterpret_cast<Connection*>(&node);
    policy.order(loop).enter(node, kind, since, ripe == 0 ? since : ripe);
  }
  void leave(const std::string& name) { ShedOrder::leave(node_named(name)); }
  const Connection* connection(const std::string& name) { return node_named(name).owner; }
  // The name of the oldest connection of kind on loop, spared left out, or
  // "" when there is none.
  std::string oldest(std::size_t loop, ShedOrder::Kind kind, const std::string& spared = "",
                     std::int64_t at = ShedOrder::now()) {
    const Connection* left_out = spared.empty() ? nullptr : connection(spared);
    const Connection* c = policy.order(loop).oldest(kind, left_out, at);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].owner == c) return names_[i];
    }
    return "";
  }

  BudgetPolicy policy;

 private:
  ShedOrder::Node& node_named(const std::string& name) {
    auto at = std::find(names_.begin(), names_.end(), name);
    if (at != names_.end()) return nodes_[static_cast<std::size_t>(at - names_.begin())];
    names_.push_back(name);
    return nodes_.emplace_back();
  }

  std::size_t waiting_;
  std::deque<ShedOrder::Node> nodes_;
  std::vector<std::string> names_;
};

constexpr auto idle = ShedOrder::idle;
constexpr auto arriving = ShedOrder::arriving;
constexpr auto answering = ShedOrder::answering;

struct Entered {
  const char* name;
  std::size_t loop;
  ShedOrder::Kind kind;
  std::int64_t since;
  std::int64_t ripe = 0;  // when it may be chosen; 0 for since
};

// The time the choices are made at, in the table's rows: a node whose ripe
// time is later may not be chosen yet.
constexpr std::int64_t now = 1000;

struct ChoiceCase {
  const char* what;
  std::vector<Entered> entered;      // in this order
  std::vector<std::size_t> publish;  // the loops that publish after that
  std::vector<const char*> left;     // and the connections that leave then
  std::size_t waiting;               // requests waiting for a tool slot
  std::size_t here;                  // the loop that needs a descriptor
  const char* spared;                // left out, or ""
  BudgetPolicy::Victim first;
  BudgetPolicy::Victim victim;  // what is chosen,
  std::size_t loop;             // on which loop,
  const char* connection;       // and there which connection ("" for none)
};

TEST(BudgetPolicy, ChoosesTheFirstKindAnyLoopHasAndThereTheLongestWaiting) {
  // The table keeps one case to a few lines.
  // clang-format off
  const std::vector<ChoiceCase> cases = {
      {"the idle connection idle longest, on whichever loop",
       {{"a", 0, idle, 30}, {"b", 1, idle, 10}, {"c", 2, idle, 20}}, {0, 1, 2}, {}, 0, 0, "", BudgetPolicy::idle,
       BudgetPolicy::idle, 1, "b"},
      {"an idle connection goes before an older stalled head and answer",
       {{"h", 1, arriving, 1}, {"w", 2, answering, 2}, {"i", 0, idle, 50}}, {0, 1, 2}, {}, 3, 1, "",
       BudgetPolicy::idle, BudgetPolicy::idle, 0, "i"},
      {"without idle ones, the head arriving longest",
       {{"h1", 0, arriving, 40}, {"h2", 2, arriving, 30}, {"w", 1, answering, 5}}, {0, 1, 2}, {}, 0, 0, "",
       BudgetPolicy::idle, BudgetPolicy::stalled_head, 2, "h2"},
      {"without heads or waiters, the answer that has made no progress longest",
       {{"w1", 0, answering, 40}, {"w2", 1, answering, 30}, {"w3", 1, answering, 35}}, {0, 1, 2}, {}, 0, 0, "",
       BudgetPolicy::idle, BudgetPolicy::stalled_answer, 1, "w2"},
      {"with no idle connection or stalled head, a waiting request",
       {}, {}, {}, 4, 2, "", BudgetPolicy::idle, BudgetPolicy::waiter, 2, ""},
      {"a waiting request goes before an answer stalled far longer",
       {{"w", 1, answering, 1}}, {1}, {}, 1, 0, "", BudgetPolicy::idle, BudgetPolicy::waiter, 0, ""},
      {"a stalled head still goes before a waiting request",
       {{"h", 2, arriving, 900}}, {2}, {}, 5, 0, "", BudgetPolicy::idle, BudgetPolicy::stalled_head, 2, "h"},
      {"an answer whose peer took a byte a moment ago is never chosen, here or elsewhere",
       {{"steady", 0, answering, 990, 2000}, {"there", 1, answering, 995, 2000}}, {1}, {}, 0, 0, "",
       BudgetPolicy::idle, BudgetPolicy::none, 0, ""},
      {"a stalled answer behind a steady one that waits longer goes",
       {{"steady", 0, answering, 10, 2000}, {"stuck", 0, answering, 20}}, {}, {}, 0, 0, "", BudgetPolicy::idle,
       BudgetPolicy::stalled_answer, 0, "stuck"},
      {"a body coming fast enough is not a stalled peer: the waiter goes",
       {{"upload", 0, arriving, 900, 1500}}, {0}, {}, 1, 0, "", BudgetPolicy::idle, BudgetPolicy::waiter, 0, ""},
      {"a body slower than the floor is a stalled peer, and goes before a waiter",
       {{"trickle", 1, arriving, 100, 400}}, {1}, {}, 1, 0, "", BudgetPolicy::idle, BudgetPolicy::stalled_head, 1,
       "trickle"},
      {"nothing at all", {}, {}, {}, 0, 0, "", BudgetPolicy::idle, BudgetPolicy::none, 0, ""},
      {"another loop's lists count only once published: here's own are read as they are",
       {{"old", 1, idle, 1}, {"mine", 0, idle, 90}}, {}, {}, 0, 0, "", BudgetPolicy::idle, BudgetPolicy::idle, 0,
       "mine"},
      {"a connection that left after the publish is not chosen here",
       {{"gone", 0, idle, 1}, {"other", 1, idle, 5}}, {0, 1}, {"gone"}, 0, 0, "", BudgetPolicy::idle,
       BudgetPolicy::idle, 1, "other"},
      {"the spared connection is left out: the next of its kind goes",
       {{"new", 0, idle, 10}, {"next", 0, idle, 20}}, {0}, {}, 0, 0, "new", BudgetPolicy::idle, BudgetPolicy::idle, 0,
       "next"},
      {"the spared connection is left out: the next kind goes",
       {{"new", 0, idle, 10}, {"head", 0, arriving, 20}}, {0}, {}, 0, 0, "new", BudgetPolicy::idle,
       BudgetPolicy::stalled_head, 0, "head"},
      {"a request passed on from heads on skips the idle ones",
       {{"i", 0, idle, 1}, {"w", 1, answering, 2}}, {0, 1}, {}, 0, 0, "", BudgetPolicy::stalled_head,
       BudgetPolicy::stalled_answer, 1, "w"},
      {"a request passed on for waiters finds only waiters",
       {{"i", 0, idle, 1}}, {0}, {}, 1, 1, "", BudgetPolicy::waiter, BudgetPolicy::waiter, 1, ""},
  };
  // clang-format on
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    Loops loops(c.waiting);
    for (const Entered& e : c.entered) loops.enter(e.name, e.loop, e.kind, e.since, e.ripe);
    for (std::size_t loop : c.publish) loops.policy.order(loop).publish(now);
    for (const char* name : c.left) loops.leave(name);
    const Connection* spared = *c.spared == '\0' ? nullptr : loops.connection(c.spared);
    const BudgetPolicy::Choice choice = loops.policy.choose(c.here, spared, c.first, now);
    EXPECT_EQ(choice.victim, c.victim);
    if (c.victim == BudgetPolicy::none) continue;
    EXPECT_EQ(choice.loop, c.loop);
    if (c.victim != BudgetPolicy::waiter) {
      EXPECT_EQ(loops.oldest(choice.loop, BudgetPolicy::kind_of(choice.victim), choice.loop == c.here ? c.spared : "",
                             now),
                c.connection);
    }
  }
}

TEST(BudgetPolicy, AConnectionThatWaitsAgainEntersAnewAndOneThatStaysKeepsItsPlace) {
  Loops loops;
  loops.enter("a", 0, answering, 10);
  loops.enter("b", 0, answering, 20);
  // Still waiting: "a" keeps the time it began to wait.
  loops.enter("a", 0, answering, 30);
  EXPECT_EQ(loops.oldest(0, answering), "a");
  // The peer took a byte; the next wait begins later than "b"'s.
  loops.leave("a");
  loops.enter("a", 0, answering, 30);
  EXPECT_EQ(loops.oldest(0, answering), "b");
  // Served now: a connection in no list is never chosen.
  loops.leave("a");
  loops.leave("b");
  EXPECT_EQ(loops.policy.choose(0, nullptr).victim, BudgetPolicy::none);
}

TEST(BudgetPolicy, CountsConnectionsPastTheBudgetLessThoseClosingAndStopsAcceptingPastTheOverdraft) {
  Loops loops;
  for (int i = 0; i < 102; ++i) loops.policy.opened();
  EXPECT_EQ(loops.policy.over_budget(), 2);
  loops.policy.shed_begins();
  EXPECT_EQ(loops.policy.over_budget(), 1) << "a connection closing is counted back already";
  loops.policy.closed();
  loops.policy.shed_ends();
  EXPECT_EQ(loops.policy.over_budget(), 1) << "a close done leaves the count as it was";
  for (std::size_t i = 0; i + 1 < BudgetPolicy::overdraft; ++i) loops.policy.shed_begins();
  EXPECT_TRUE(loops.policy.may_accept());
  loops.policy.shed_begins();
  EXPECT_FALSE(loops.policy.may_accept()) << "as many closes under way as the overdraft";
  loops.policy.shed_ends();
  EXPECT_TRUE(loops.policy.may_accept());
}

using Reason = BudgetPolicy::Reason;

struct DueCase {
  const char* what;
  int open;      // connections (and held descriptors) counted open
  int shedding;  // closes under way
  Reason reason;
  bool due;
};

TEST(BudgetPolicy, ShedsOnlyPastTheBudgetButForAMissingDescriptorEvenWithinIt) {
  // The budget is 100.
  const std::vector<DueCase> cases = {
      {"at the budget a new connection sheds nothing", 100, 0, Reason::new_connection, false},
      {"one past it, a new connection sheds", 101, 0, Reason::new_connection, true},
      {"a close under way is counted back already", 101, 1, Reason::new_connection, false},
      {"at the budget a held descriptor sheds nothing", 100, 0, Reason::descriptor_held, false},
      {"one past it, a held descriptor sheds", 101, 0, Reason::descriptor_held, true},
      {"far within the budget a missing descriptor sheds all the same", 10, 0, Reason::descriptor_missing, true},
      {"a close asked by another loop, counted among those under way, is still due", 101, 1, Reason::asked_wanted,
       true},
      {"a descriptor came back meanwhile: the asked close lapses", 100, 1, Reason::asked_wanted, false},
      {"a close asked for a missing descriptor never lapses", 10, 3, Reason::asked_needed, true},
  };
  for (const DueCase& c : cases) {
    SCOPED_TRACE(c.what);
    Loops loops;
    for (int i = 0; i < c.open; ++i) loops.policy.opened();
    for (int i = 0; i < c.shedding; ++i) loops.policy.shed_begins();
    EXPECT_EQ(loops.policy.due(c.reason), c.due);
  }
}

TEST(BudgetPolicy, AHeldDescriptorShedsFromStalledHeadsOnAndTheRestFromIdleOn) {
  const std::vector<std::pair<Reason, BudgetPolicy::Victim>> cases = {
      {Reason::new_connection, BudgetPolicy::idle},
      {Reason::descriptor_missing, BudgetPolicy::idle},
      {Reason::descriptor_held, BudgetPolicy::stalled_head},
  };
  for (const auto& [reason, first] : cases) {
    SCOPED_TRACE(static_cast<int>(reason));
    EXPECT_EQ(BudgetPolicy::first_tried(reason), first);
  }
  // A held descriptor passes over an idle connection that waited longest.
  Loops loops;
  loops.enter("idle", 0, idle, 1);
  loops.enter("head", 1, arriving, 5);
  loops.policy.order(1).publish();
  const BudgetPolicy::Choice choice =
      loops.policy.choose(0, nullptr, BudgetPolicy::first_tried(Reason::descriptor_held));
  EXPECT_EQ(choice, (BudgetPolicy::Choice{BudgetPolicy::stalled_head, 1}));
}

TEST(BudgetPolicy, AChosenConnectionClosesOrCutsItsAnswerButARequestInProgressStays) {
  using Standing = BudgetPolicy::Standing;
  using Action = BudgetPolicy::Action;
  const std::vector<std::tuple<const char*, Standing, Action>> cases = {
      {"idle or a stalled head closes", Standing::waiting, Action::close},
      {"a stalled answer is cut", Standing::answer_stalled, Action::cut},
      {"a body slower than the floor is cut", Standing::body_stalled, Action::cut},
      {"bytes waiting in the kernel: a request is coming, it is read", Standing::head_unread, Action::read_first},
      {"a request being served, a started tool run above all, stays", Standing::serving, Action::keep},
      {"one closing already is not counted again", Standing::closing, Action::keep},
  };
  for (const auto& [what, standing, action] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(BudgetPolicy::on_chosen(standing), action);
  }
}

namespace pace {

constexpr std::int64_t second = 1'000'000'000;

struct PaceCase {
  const char* what;
  std::uint64_t per_second;  // bytes that come each second
  int seconds;               // for so long, looked at once a second
  int silent;                // then nothing for so many seconds
  bool stalled;              // whether it may be shed then
  bool cut_at_stop;          // and whether a stopping server cuts it
};

TEST(BudgetPolicy, ABodyIsAStalledPeerOnceItComesSlowerThanTheFloorForAWhile) {
  const std::uint64_t floor = BudgetPolicy::body_floor;
  // clang-format off
  const std::vector<PaceCase> cases = {
      {"one byte a second", 1, 10, 0, true, true},
      {"one byte a second, for a moment only", 1, 2, 0, false, false},
      {"half the floor for long", floor / 2, 20, 0, true, true},
      {"half the floor, not yet long enough", floor / 2, 4, 0, false, false},
      {"at the floor", floor, 30, 0, false, false},
      {"far faster", floor * 1000, 30, 0, false, false},
      {"fast, then a short pause", floor * 1000, 5, 2, false, false},
      {"fast, then silent past the grace", floor * 1000, 5, 3, true, false},
      {"fast, then silent past the stop's wait", floor * 1000, 5, 5, true, true},
  };
  // clang-format on
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::int64_t at = 1000 * second;
    std::int64_t stand = at;
    for (int s = 0; s < c.seconds; ++s) {
      at += second;
      stand = BudgetPolicy::paced(stand, c.per_second, at);
      EXPECT_LE(stand, at);
      EXPECT_GE(stand, at - BudgetPolicy::pace_window.count() * second);
    }
    at += c.silent * second;
    EXPECT_EQ(BudgetPolicy::ripe(stand) <= at, c.stalled);
    EXPECT_EQ(BudgetPolicy::cut_at_stop(stand, at), c.cut_at_stop);
  }
}

TEST(BudgetPolicy, ASlowBodyComesBackToPaceOnceItIsFastAgain) {
  std::int64_t at = 1000 * second;
  std::int64_t stand = at;
  for (int s = 0; s < 60; ++s) stand = BudgetPolicy::paced(stand, 1, at += second);
  ASSERT_LE(BudgetPolicy::ripe(stand), at);
  // A window's worth at the floor brings it to the present at once.
  stand = BudgetPolicy::paced(stand, BudgetPolicy::body_floor * 60, at += second);
  EXPECT_EQ(stand, at);
  EXPECT_GT(BudgetPolicy::ripe(stand), at);
}

}  // namespace pace

}  // namespace
