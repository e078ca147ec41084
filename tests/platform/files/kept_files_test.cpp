// The files kept open directly in a watched directory.

#include "platform/files/kept_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace platform {
namespace {

class Kept : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("public/a", "first a");
    dir_.write("public/b", "b");
  }

  std::string root() const { return dir_.path() + "/public"; }
  std::string in_root(const std::string& name) const { return root() + "/" + name; }

  static UniqueFd open_file(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  }

  // What the descriptor reads from its start.
  static std::string content(int fd) {
    char buffer[256];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  // Finds name, else opens and offers it as the file layer does; the file
  // served, kept or not.
  static std::shared_ptr<const KeptFile> serve(KeptFiles& kept, const std::string& path, const std::string& name) {
    if (auto found = kept.find(name)) return found;
    const std::uint64_t mark = kept.mark();
    UniqueFd fd = open_file(path);
    if (auto taken = kept.keep(name, fd, mark)) return taken;
    return std::make_shared<const KeptFile>(std::move(fd));
  }

  test_support::TempDir dir_;
};

TEST_F(Kept, AKeptFileIsFoundUntilAnyEntryOfRootChanges) {
  struct Change {
    const char* label;
    std::function<void()> make;
  };
  const std::string outside = dir_.path() + "/outside";
  const std::vector<Change> changes = {
      {"a file made beside it", [&] { dir_.write("public/c", "c"); }},
      {"another renamed over it",
       [&] {
         dir_.write("outside", "second a");
         ASSERT_EQ(::rename(outside.c_str(), in_root("a").c_str()), 0);
       }},
      {"its mode changed", [&] { ASSERT_EQ(::chmod(in_root("a").c_str(), 0600), 0); }},
      {"another file deleted", [&] { ASSERT_EQ(::unlink(in_root("b").c_str()), 0); }},
  };
  KeptFiles kept(std::make_shared<RootWatch>(root()));
  for (const Change& c : changes) {
    SCOPED_TRACE(c.label);
    UniqueFd fd = open_file(in_root("a"));
    const int raw = fd.get();
    const auto taken = kept.keep("a", fd, kept.mark());
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->fd(), raw);
    EXPECT_EQ(fd.get(), -1) << "the kept file did not take the descriptor";
    EXPECT_EQ(kept.find("a"), taken);
    c.make();
    EXPECT_EQ(kept.find("a"), nullptr);
    EXPECT_EQ(kept.size(), 0U);
  }
}

TEST_F(Kept, AChangeAfterTheMarkOrAFullMemoryLeavesTheDescriptorToTheCaller) {
  KeptFiles kept(std::make_shared<RootWatch>(root()), 1);
  const std::uint64_t before = kept.mark();
  UniqueFd a = open_file(in_root("a"));
  dir_.write("public/c", "c");
  EXPECT_EQ(kept.keep("a", a, before), nullptr);
  EXPECT_EQ(content(a.get()), "first a");
  // With the change taken, a new mark lets the file in; the second finds
  // the budget spent.
  ASSERT_NE(kept.keep("a", a, kept.mark()), nullptr);
  UniqueFd b = open_file(in_root("b"));
  EXPECT_EQ(kept.keep("b", b, kept.mark()), nullptr);
  EXPECT_EQ(content(b.get()), "b");
  EXPECT_EQ(kept.size(), 1U);
  // Names that are not one component of root are never kept.
  for (const char* name : {"", ".", "..", "docs/a"}) {
    UniqueFd fd = open_file(in_root("b"));
    EXPECT_EQ(kept.keep(name, fd, kept.mark()), nullptr) << name;
    EXPECT_GE(fd.get(), 0);
  }
}

TEST_F(Kept, AForgottenFileStaysOpenForItsHoldersAndClosesAfterTheLast) {
  const int before = test_support::open_descriptor_count();
  KeptFiles kept(std::make_shared<RootWatch>(root()));
  UniqueFd fd = open_file(in_root("a"));
  auto held = kept.keep("a", fd, kept.mark());
  ASSERT_NE(held, nullptr);
  dir_.write("outside", "second a");
  ASSERT_EQ(::rename((dir_.path() + "/outside").c_str(), in_root("a").c_str()), 0);
  // The change forgets the file, but the request holding it still reads
  // what it opened: its descriptor cannot be reused meanwhile.
  EXPECT_EQ(kept.find("a"), nullptr);
  EXPECT_EQ(content(held->fd()), "first a");
  EXPECT_EQ(test_support::open_descriptor_count(), before + 2);
  held.reset();
  EXPECT_EQ(test_support::open_descriptor_count(), before + 1);
}

TEST_F(Kept, AWatchThatIsOffKeepsNothing) {
  auto missing = std::make_shared<RootWatch>(dir_.path() + "/none");
  KeptFiles none(missing);
  UniqueFd fd = open_file(in_root("a"));
  EXPECT_EQ(none.keep("a", fd, none.mark()), nullptr);
  EXPECT_GE(fd.get(), 0);

  const int before = test_support::open_descriptor_count();
  auto watch = std::make_shared<RootWatch>(root());
  KeptFiles kept(watch);
  ASSERT_NE(kept.keep("a", fd, kept.mark()), nullptr);
  ASSERT_EQ(::rename(root().c_str(), (dir_.path() + "/moved").c_str()), 0);
  // Another user of the watch sees the move first.
  EXPECT_FALSE(watch->unchanged());
  EXPECT_FALSE(watch->on());
  EXPECT_EQ(kept.find("a"), nullptr);
  // The watch keeps its descriptor; the kept file is closed.
  EXPECT_EQ(test_support::open_descriptor_count(), before);
  dir_.write("public/a", "a in a new root");
  UniqueFd again = open_file(in_root("a"));
  EXPECT_EQ(kept.keep("a", again, kept.mark()), nullptr);
}

// Threads serving one name while another replaces the file again and again:
// no request may read a version older than the one in place when it began.
TEST_F(Kept, ManyThreadsNeverReadAFileOlderThanTheirRequest) {
  constexpr int versions = 300;
  dir_.write("public/v", "0");
  KeptFiles kept(std::make_shared<RootWatch>(root()));
  std::atomic<int> published{0};
  std::atomic<int> stale{0};
  std::atomic<int> served{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> servers;
  for (int t = 0; t < 4; ++t) {
    servers.emplace_back([&] {
      while (!done.load()) {
        const int before = published.load();
        const auto file = serve(kept, in_root("v"), "v");
        if (std::stoi(content(file->fd())) < before) stale.fetch_add(1);
        served.fetch_add(1);
      }
    });
  }
  const std::string next = dir_.path() + "/next";
  for (int v = 1; v <= versions; ++v) {
    dir_.write("next", std::to_string(v));
    ASSERT_EQ(::rename(next.c_str(), in_root("v").c_str()), 0);
    published.store(v);
    // Each version is served at least once before the next replaces it.
    const int now = served.load();
    while (served.load() < now + 4) std::this_thread::yield();
  }
  done.store(true);
  for (std::thread& t : servers) t.join();
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace platform
