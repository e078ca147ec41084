#include "platform/console.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace {

using platform::console::LineLogger;
using platform::console::OutputBatch;

TEST(OutputBatch, GathersWholeEntriesUntilFlushedAndLeavesOtherThreadsAlone) {
  test_support::CaptureFd out(STDOUT_FILENO);
  LineLogger log("t");
  std::string seen_inside;
  {
    OutputBatch batch;
    log.print("one");
    platform::console::write_out("plain line\n");
    // Another thread has no batch of its own: its entry goes out at once,
    // ahead of this thread's gathered ones.
    std::thread([&] { log.print("other thread"); }).join();
    batch.flush();
    log.print("two");
  }
  log.print("after");
  EXPECT_EQ(out.text(), "[t] other thread\n[t] one\nplain line\n[t] two\n[t] after\n");
}

// The size of what standard output has received, when it is a file.
off_t written_so_far() {
  struct stat st {};
  ::fstat(STDOUT_FILENO, &st);
  return st.st_size;
}

TEST(OutputBatch, ALargeBatchIsWrittenWithoutWaitingForTheFlush) {
  test_support::CaptureFd out(STDOUT_FILENO);
  const std::string entry(40 * 1024, 'x');
  off_t early = 0;
  off_t held = 0;
  {
    OutputBatch batch;
    platform::console::write_out(entry);
    platform::console::write_out(entry);
    early = written_so_far();
    // Past the batch's bound its entries go out, and only whole ones.
    platform::console::write_out("tail");
    held = written_so_far();
  }
  EXPECT_EQ(early, static_cast<off_t>(2 * entry.size()));
  EXPECT_EQ(held, early);
  EXPECT_EQ(out.text(), entry + entry + "tail");
}

}  // namespace
