/*
 * Checks that an owner closes its descriptor when it is destroyed, reset or assigned over, and
 * that release() and moves leave the descriptor open and the old owner at -1. The tests ask the
 * kernel through is_open() as well as reading get().
 */
#include "platform/base/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

using platform::UniqueFd;

// True while fd names an open descriptor of this process.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A fresh descriptor on /dev/null.
int open_null() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndOnlyThat) {
  int fd = open_null();
  {
    UniqueFd owner(fd);
    EXPECT_EQ(owner.get(), fd);
    EXPECT_TRUE(is_open(fd));
  }
  // Checked before anything else is opened, since open() reuses the lowest free number and could
  // make fd look open again.
  EXPECT_FALSE(is_open(fd));

  // An empty owner closes nothing.
  UniqueFd empty;
  EXPECT_EQ(empty.get(), -1);
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOverOpen) {
  int fd = open_null();
  {
    UniqueFd owner(fd);
    EXPECT_EQ(owner.release(), fd);
    EXPECT_EQ(owner.get(), -1);
  }
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
}

TEST(UniqueFd, ResetClosesTheOldAndKeepsTheNew) {
  int first = open_null();
  // Opened while first is still open, so the two numbers differ.
  int second = open_null();
  UniqueFd owner(first);
  owner.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(is_open(second));
  EXPECT_EQ(owner.get(), second);
  owner.reset();
  EXPECT_FALSE(is_open(second));
  EXPECT_EQ(owner.get(), -1);
}

TEST(UniqueFd, MovingPassesOwnershipOn) {
  int fd = open_null();
  UniqueFd from(fd);
  UniqueFd to(std::move(from));
  // Reading a moved-from owner is deliberate: it must hold -1, or both owners would close fd.
  EXPECT_EQ(from.get(), -1);
  EXPECT_EQ(to.get(), fd);

  // Assigning over an owner closes what it held before.
  int other = open_null();
  UniqueFd target(other);
  target = std::move(to);
  EXPECT_FALSE(is_open(other));
  EXPECT_EQ(target.get(), fd);
  EXPECT_EQ(to.get(), -1);
  EXPECT_TRUE(is_open(fd));
}

}  // namespace
