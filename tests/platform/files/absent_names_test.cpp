// The memory of names missing directly in a watched directory.

#include "platform/files/absent_names.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "support/no_descriptors_left.hpp"

namespace platform {
namespace {

class Absent : public ::testing::Test {
 protected:
  void SetUp() override { dir_.mkdir("public"); }

  std::string root() const { return dir_.path() + "/public"; }
  std::string in_root(const std::string& name) const { return root() + "/" + name; }

  // Asks for name the way the file layer does: the memory first, else an
  // open whose "no such file" is remembered. True when the name was known
  // absent without an open.
  static bool ask(AbsentNames& absent, const std::string& path, const std::string& name) {
    if (absent.is_absent(name)) return true;
    const std::uint64_t mark = absent.mark();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno == ENOENT) {
      absent.remember(name, mark);
    }
    return false;
  }

  test_support::TempDir dir_;
};

TEST_F(Absent, AMissIsRememberedUntilAnyEntryOfRootChanges) {
  struct Change {
    const char* label;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"file created", [this] { dir_.write("public/name", "x"); }},
      {"file renamed into root",
       [this] {
         const std::string outside = dir_.write("outside", "x");
         ASSERT_EQ(::rename(outside.c_str(), in_root("name").c_str()), 0);
       }},
      {"renamed within root",
       [this] {
         dir_.write("public/other", "x");
         ASSERT_EQ(::rename(in_root("other").c_str(), in_root("name").c_str()), 0);
       }},
      {"directory made", [this] { ASSERT_EQ(::mkdir(in_root("name").c_str(), 0755), 0); }},
      {"symbolic link made", [this] { ASSERT_EQ(::symlink("/etc/hostname", in_root("name").c_str()), 0); }},
      {"hard link made",
       [this] {
         const std::string outside = dir_.write("outside", "x");
         ASSERT_EQ(::link(outside.c_str(), in_root("name").c_str()), 0);
       }},
      // Any change forgets every name, also one that cannot bring it back.
      {"another name deleted", [this] { ASSERT_EQ(::unlink(in_root("old").c_str()), 0); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.label);
    SetUp();
    ::unlink(in_root("name").c_str());
    ::rmdir(in_root("name").c_str());
    dir_.write("public/old", "x");
    AbsentNames absent(root());
    ASSERT_TRUE(absent.on());
    EXPECT_FALSE(ask(absent, in_root("name"), "name")) << "known before it was looked for";
    EXPECT_TRUE(ask(absent, in_root("name"), "name"));
    EXPECT_TRUE(ask(absent, in_root("name"), "name"));
    change.make();
    EXPECT_FALSE(absent.is_absent("name"));
    EXPECT_EQ(absent.size(), 0U);
    EXPECT_TRUE(absent.on());
    // Once looked for again, a name that is still missing is remembered.
    ask(absent, in_root("gone"), "gone");
    EXPECT_TRUE(absent.is_absent("gone"));
  }
}

TEST_F(Absent, OnlyNamesWithNoEntryInRootAreRemembered) {
  dir_.write("public/file", "x");
  ASSERT_EQ(::symlink("../no-target", in_root("dangling").c_str()), 0);
  dir_.write("public/sub/x", "x");
  AbsentNames absent(root());
  ASSERT_TRUE(absent.on());
  const std::string too_long(RootWatch::longest_name + 1, 'n');
  const std::string longest(RootWatch::longest_name, 'n');
  // Told that these are missing, the memory checks for itself: names with
  // an entry are remembered as present, others not at all.
  for (const char* name : {"file", "dangling"}) {
    SCOPED_TRACE(name);
    absent.remember(name, absent.mark());
    EXPECT_FALSE(absent.is_absent(name));
  }
  EXPECT_EQ(absent.size(), 2U);
  for (const std::string& name : {std::string("sub/missing"), std::string(""), std::string("."), std::string(".."),
                                  std::string("a\0b", 3), too_long}) {
    SCOPED_TRACE(name);
    absent.remember(name, absent.mark());
    EXPECT_FALSE(absent.is_absent(name));
  }
  EXPECT_EQ(absent.size(), 2U);
  absent.remember(longest, absent.mark());
  EXPECT_TRUE(absent.is_absent(longest));

  // The dangling link's target appearing changes nothing in root.
  dir_.write("no-target", "now here");
  EXPECT_FALSE(absent.is_absent("dangling"));
}

TEST_F(Absent, AChangeSeenAfterTheMarkKeepsTheNameOut) {
  AbsentNames absent(root());
  const std::uint64_t before = absent.mark();
  absent.remember("a", before);
  dir_.write("public/b", "x");
  // This hit sees the change and forgets.
  EXPECT_FALSE(absent.is_absent("a"));
  // An open that failed before the change proves nothing after it.
  absent.remember("c", before);
  EXPECT_FALSE(absent.is_absent("c"));
  absent.remember("c", absent.mark());
  EXPECT_TRUE(absent.is_absent("c"));
}

TEST_F(Absent, RootOrAnAncestorMovedOrDeletedSwitchesOffForGood) {
  struct Case {
    const char* label;
    std::string root;  // below the scratch directory
    std::function<void(const std::string& base)> change;
  };
  const std::vector<Case> cases = {
      {"root renamed and replaced", "public",
       [](const std::string& base) {
         ASSERT_EQ(::rename((base + "/public").c_str(), (base + "/old").c_str()), 0);
         ASSERT_EQ(::mkdir((base + "/public").c_str(), 0755), 0);
       }},
      {"root deleted and made again", "public",
       [](const std::string& base) {
         ASSERT_EQ(::rmdir((base + "/public").c_str()), 0);
         ASSERT_EQ(::mkdir((base + "/public").c_str(), 0755), 0);
       }},
      {"ancestor renamed and replaced", "site/public",
       [](const std::string& base) {
         ASSERT_EQ(::rename((base + "/site").c_str(), (base + "/old").c_str()), 0);
         ASSERT_EQ(::mkdir((base + "/site").c_str(), 0755), 0);
         ASSERT_EQ(::mkdir((base + "/site/public").c_str(), 0755), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::TempDir base;
    base.mkdir(c.root);
    const std::string r = base.path() + "/" + c.root;
    AbsentNames absent(r);
    ASSERT_TRUE(absent.on());
    ask(absent, r + "/x", "x");
    ASSERT_TRUE(absent.is_absent("x"));
    c.change(base.path());
    EXPECT_FALSE(absent.is_absent("x"));
    EXPECT_FALSE(absent.on());
    // Off, nothing is remembered again.
    ask(absent, r + "/x", "x");
    EXPECT_FALSE(absent.is_absent("x"));
    EXPECT_EQ(absent.size(), 0U);
  }
}

TEST_F(Absent, RootsThatCannotBeWatchedExactlyAreNeverOn) {
  dir_.write("file", "x");
  dir_.mkdir("real/public");
  ASSERT_EQ(::symlink("public", (dir_.path() + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("real", (dir_.path() + "/via").c_str()), 0);
  const std::string base = dir_.path();
  for (const std::string& r : {base + "/missing", base + "/file", base + "/link", base + "/via/public",
                               base + "/real/../public", std::string("")}) {
    SCOPED_TRACE(r);
    AbsentNames absent(r);
    EXPECT_FALSE(absent.on());
    absent.remember("x", absent.mark());
    EXPECT_FALSE(absent.is_absent("x"));
  }
  // The same directories named plainly are watched.
  EXPECT_TRUE(AbsentNames(base + "/public").on());
  EXPECT_TRUE(AbsentNames(base + "/real/public/").on());
}

TEST_F(Absent, NoDescriptorLeftMeansOff) {
  test_support::NoDescriptorsLeft none;
  ASSERT_TRUE(none.lowered());
  bool on = true;
  {
    AbsentNames absent(root());
    on = absent.on();
    absent.remember("x", absent.mark());
    on = on || absent.is_absent("x");
  }
  ASSERT_TRUE(none.give_back());
  EXPECT_FALSE(on);
}

TEST_F(Absent, AFullMemoryStartsAgainAndStaysBounded) {
  constexpr std::size_t capacity = 8;
  AbsentNames absent(root(), capacity);
  std::size_t largest = 0;
  for (int i = 0; i < 3 * static_cast<int>(capacity) + 1; ++i) {
    const std::string name = "miss-" + std::to_string(i);
    ask(absent, in_root(name), name);
    EXPECT_TRUE(absent.is_absent(name)) << name;
    largest = std::max(largest, absent.size());
  }
  EXPECT_EQ(largest, capacity);
  EXPECT_EQ(absent.size(), 1U);
  // What is still remembered is still right.
  dir_.write("public/miss-24", "x");
  EXPECT_FALSE(absent.is_absent("miss-24"));
}

// More changes than the kernel queues: the lost events cannot have hidden a
// change of root's path, since root's path still names the watched directory.
TEST_F(Absent, AnOverflowedQueueForgetsAndKeepsWatchingTheSameRoot) {
  int queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  ASSERT_GT(queued, 0);
  if (queued > 100000) GTEST_SKIP() << "the queue holds " << queued << " events";
  struct Case {
    const char* label;
    // Done while the queue is full, so that its events are lost.
    std::function<void(const std::string& base)> change;
    bool stays_on;
  };
  const std::vector<Case> cases = {
      {"nothing else", [](const std::string&) {}, true},
      {"root replaced",
       [](const std::string& base) {
         ASSERT_EQ(::rename((base + "/site/public").c_str(), (base + "/site/old").c_str()), 0);
         ASSERT_EQ(::mkdir((base + "/site/public").c_str(), 0755), 0);
       },
       false},
      // Root's path names the same directory, but through a link that can
      // be pointed elsewhere with no event.
      {"ancestor moved and linked",
       [](const std::string& base) {
         ASSERT_EQ(::rename((base + "/site").c_str(), (base + "/moved").c_str()), 0);
         ASSERT_EQ(::symlink("moved", (base + "/site").c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::TempDir base;
    base.mkdir("site/public");
    const std::string r = base.path() + "/site/public";
    AbsentNames absent(r);
    ask(absent, r + "/x", "x");
    ASSERT_TRUE(absent.is_absent("x"));
    // Each create and delete of a file in root is two events.
    for (int i = 0; i <= queued / 2; ++i) {
      const std::string file = r + "/f";
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ASSERT_EQ(::unlink(file.c_str()), 0);
    }
    c.change(base.path());
    // Reading the whole queue takes several hits, and none of them says
    // absent; then a miss is remembered again while root is the same.
    bool known = false;
    for (int i = 0; i < 1000 && absent.on() && !known; ++i) known = ask(absent, r + "/x", "x");
    EXPECT_EQ(absent.on(), c.stays_on);
    EXPECT_EQ(known, c.stays_on);
  }
}

// Threads asking while another creates the names: once a name has been
// created, no later question may find it absent.
TEST_F(Absent, ManyThreadsNeverSeeAMissOlderThanTheirQuestion) {
  constexpr int names = 200;
  AbsentNames absent(root());
  std::atomic<int> created{0};
  std::atomic<int> stale{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&, t] {
      unsigned next = static_cast<unsigned>(t) * 7919U;
      while (!done.load()) {
        next = next * 1103515245U + 12345U;
        const int i = static_cast<int>((next >> 8) % names);
        const std::string name = "n" + std::to_string(i);
        const bool exists = i < created.load();
        if (ask(absent, in_root(name), name) && exists) stale.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < names; ++i) {
    // Every name is first asked for while missing, so that it is remembered.
    const std::string name = "n" + std::to_string(i);
    while (!absent.is_absent(name)) ask(absent, in_root(name), name);
    dir_.write("public/" + name, "x");
    created.store(i + 1);
  }
  done.store(true);
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace platform
