#include "platform/base/console.hpp"
#include "platform/base/line_logger.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/base/console_queue.hpp"
#include "platform/locals/fiber_locals.hpp"
#include "support/test_support.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using platform::console::ConsoleQueue;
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

// A pipe whose read end the test reads when it chooses; both ends close with
// it. Its buffer is one page, so that a few kilobytes fill it. by_name: a
// named pipe opened by its path, as a container's log driver hands one over,
// which cannot be written without waiting.
class TestPipe {
 public:
  explicit TestPipe(bool by_name = false) {
    int fds[2] = {-1, -1};
    if (by_name) {
      char dir[] = "/tmp/ca-fifo-XXXXXX";
      if (::mkdtemp(dir) == nullptr) return;
      const std::string path = std::string(dir) + "/fifo";
      if (::mkfifo(path.c_str(), 0600) == 0) {
        fds[0] = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        fds[1] = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ::fcntl(fds[0], F_SETFL, 0);
        ::unlink(path.c_str());
      }
      ::rmdir(dir);
    } else if (::pipe2(fds, O_CLOEXEC) != 0) {
      return;
    }
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETPIPE_SZ, 4096);
  }
  ~TestPipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  int write_end() const { return write_; }
  void close_read_end() {
    ::close(read_);
    read_ = -1;
  }
  // Reads until count bytes have come (or the pipe ends).
  std::string read_bytes(std::size_t count) const {
    std::string out;
    char buf[4096];
    while (out.size() < count) {
      ssize_t n = ::read(read_, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // What the pipe holds now, without waiting.
  std::string take_now() const {
    int held = 0;
    ::ioctl(read_, FIONREAD, &held);
    return read_bytes(static_cast<std::size_t>(held));
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// A waiter that a test thread can wait on.
struct RoomSignal {
  std::mutex lock;
  std::condition_variable told;
  bool room = false;
  ConsoleQueue::Waiter waiter{&RoomSignal::tell, this};

  static void tell(void* self) noexcept {
    auto* s = static_cast<RoomSignal*>(self);
    // The queue holds its own lock here, never this one.
    std::lock_guard<std::mutex> hold(s->lock);
    s->room = true;
    s->told.notify_all();
  }
  // True once room was told, within a generous limit.
  bool wait() {
    std::unique_lock<std::mutex> hold(lock);
    const bool got = told.wait_for(hold, 20s, [&] { return room; });
    room = false;
    return got;
  }
};

TEST(ConsoleQueue, WhatTheDescriptorTakesAtOnceIsWrittenBeforePutReturns) {
  TestPipe pipe;
  TestPipe named(true);
  int sockets[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  char name[] = "/tmp/ca-console-XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  ::unlink(name);
  auto file_text = [file] {
    std::string out(4096, '\0');
    ssize_t n = ::pread(file, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  };
  auto socket_text = [&] {
    char buf[4096];
    ssize_t n = ::recv(sockets[1], buf, sizeof buf, MSG_DONTWAIT);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  const std::vector<std::tuple<const char*, int, std::function<std::string()>>> cases = {
      {"pipe", pipe.write_end(), [&] { return pipe.take_now(); }},
      {"pipe opened by its name", named.write_end(), [&] { return named.take_now(); }},
      {"socket", sockets[0], socket_text},
      {"regular file", file, file_text},
  };
  for (const auto& [kind, fd, written] : cases) {
    SCOPED_TRACE(kind);
    ConsoleQueue queue(fd, 1024);
    EXPECT_TRUE(queue.put("first line\n", false));
    EXPECT_TRUE(queue.put("second line\n", false));
    EXPECT_EQ(queue.queued(), 0u);
    EXPECT_EQ(written(), "first line\nsecond line\n");
  }
  ::close(sockets[0]);
  ::close(sockets[1]);
  ::close(file);
}

// Callers that put at once either write or queue behind the write under
// way, which its caller or the writer thread sends on: each line arrives
// whole, once, and each caller's lines in the order it put them.
TEST(ConsoleQueue, LinesPutAtOnceArriveWholeOnceAndInOrder) {
  char name[] = "/tmp/ca-console-XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  ::unlink(name);
  constexpr int callers = 6;
  constexpr int lines = 3000;
  {
    // A bound above all the lines together: a put is never refused, however
    // slowly the file takes them.
    ConsoleQueue queue(file, 16 << 20);
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&queue, t] {
        for (int n = 0; n < lines; ++n) {
          // Lines of several lengths, so that writes and queued runs differ.
          const std::string line = std::to_string(t) + " " + std::to_string(n) + " " +
                                   std::string(static_cast<std::size_t>((n * 37 + t) % 200), 'x') + "\n";
          EXPECT_TRUE(queue.put(line, false));
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_TRUE(queue.finish(5s));
  }
  struct stat st {};
  ASSERT_EQ(::fstat(file, &st), 0);
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  ASSERT_EQ(::pread(file, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(file);
  std::vector<int> next(callers, 0);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    int t = -1;
    int n = -1;
    std::string pad;
    fields >> t >> n;
    std::getline(fields, pad);
    ASSERT_TRUE(t >= 0 && t < callers) << line;
    ASSERT_EQ(n, next[static_cast<std::size_t>(t)]) << line;
    ASSERT_EQ(pad, " " + std::string(static_cast<std::size_t>((n * 37 + t) % 200), 'x')) << line;
    ++next[static_cast<std::size_t>(t)];
  }
  EXPECT_EQ(next, std::vector<int>(callers, lines));
}

TEST(ConsoleQueue, AFullQueueRefusesUntilTheReaderTakesSomeAndLosesNothing) {
  TestPipe pipe;
  ConsoleQueue queue(pipe.write_end(), 8192);
  const std::string a(6000, 'a');
  const std::string b(7000, 'b');
  const std::string c(300, 'c');
  const std::string d(500, 'd');
  // The pipe takes a page of the first; the rest of it and all of the second
  // wait, which passes the bound.
  EXPECT_TRUE(queue.put(a, false));
  EXPECT_TRUE(queue.put(b, false));
  EXPECT_GE(queue.queued(), 8192u);
  RoomSignal signal;
  EXPECT_FALSE(queue.put(c, false, &signal.waiter));
  EXPECT_TRUE(signal.waiter.registered);
  // Nothing was read, so no room can have come; a put past the bound is
  // still taken.
  EXPECT_FALSE(signal.room);
  EXPECT_TRUE(queue.put(d, true));

  std::string seen;
  std::thread reader([&] { seen = pipe.read_bytes(a.size() + b.size() + d.size() + c.size()); });
  ASSERT_TRUE(signal.wait()) << "room never came";
  EXPECT_FALSE(signal.waiter.registered);
  EXPECT_TRUE(queue.put(c, false, &signal.waiter));
  EXPECT_TRUE(queue.finish(20s));
  reader.join();
  EXPECT_EQ(queue.queued(), 0u);
  EXPECT_TRUE(seen == a + b + d + c) << "lost, split or out of order: " << seen.size() << " bytes";
}

// A regular file takes a write larger than the bound whole, on the caller's
// thread: nothing is left for the writer thread. A put refused while such a
// write is under way is still told of the room that write makes.
TEST(ConsoleQueue, APutRefusedBesideALargeWriteToAFileIsToldOfTheRoom) {
  char name[] = "/tmp/ca-console-XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  ::unlink(name);
  // The queue, and its writer thread, end before the file closes.
  auto queue_owner = std::make_unique<ConsoleQueue>(file, 64 * 1024);
  ConsoleQueue& queue = *queue_owner;
  const std::string listing(1 << 20, 'l');
  std::atomic<bool> done{false};
  std::thread large([&] {
    while (!done.load()) {
      EXPECT_TRUE(queue.put(listing, true));
      // Each listing is written before the next is put, as an answer waits
      // for its line, so that the queue falls below its bound between them;
      // and the file's size stays that of one listing.
      EXPECT_TRUE(queue.finish(20s));
      EXPECT_EQ(::ftruncate(file, 0), 0);
    }
  });
  RoomSignal signal;
  int refusals = 0;
  int told = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (refusals < 20 && std::chrono::steady_clock::now() < deadline) {
    if (queue.put("small line\n", false, &signal.waiter)) continue;
    ++refusals;
    if (!signal.wait()) break;
    ++told;
  }
  done = true;
  large.join();
  queue_owner.reset();
  ::close(file);
  EXPECT_GT(refusals, 0) << "no put met the large write";
  EXPECT_EQ(told, refusals) << "a refused put was never told of the room";
}

TEST(ConsoleQueue, ThreadsThatWaitForRoomKeepTheirLinesWholeAndInOrder) {
  TestPipe pipe;
  ConsoleQueue queue(pipe.write_end(), 2048);
  constexpr int threads = 6;
  constexpr int lines_each = 400;
  auto line_of = [](int thread, int seq) {
    return "t" + std::to_string(thread) + " " + std::to_string(seq) + " " + std::string(seq % 97, 'x') + "\n";
  };
  std::size_t total = 0;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < lines_each; ++i) total += line_of(t, i).size();
  }
  // Every thread is refused at least once before the reader starts.
  std::mutex lock;
  std::condition_variable changed;
  int refused_once = 0;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      RoomSignal signal;
      bool counted = false;
      for (int i = 0; i < lines_each; ++i) {
        const std::string line = line_of(t, i);
        while (!queue.put(line, false, &signal.waiter)) {
          if (!counted) {
            counted = true;
            std::lock_guard<std::mutex> hold(lock);
            ++refused_once;
            changed.notify_all();
          }
          if (!signal.wait()) return;
        }
      }
      queue.cancel(signal.waiter);
    });
  }
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, 20s, [&] { return refused_once == threads; }));
  }
  const std::string seen = pipe.read_bytes(total);
  for (std::thread& w : writers) w.join();
  EXPECT_TRUE(queue.finish(20s));

  std::vector<int> next(threads, 0);
  std::istringstream in(seen);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    char t = 0;
    int thread = -1;
    int seq = -1;
    std::string pad;
    fields >> t >> thread >> seq;
    ASSERT_TRUE(thread >= 0 && thread < threads) << line;
    ASSERT_EQ(seq, next[thread]) << "out of order or lost: " << line;
    ASSERT_EQ(line + "\n", line_of(thread, seq)) << "not whole";
    ++next[thread];
  }
  EXPECT_EQ(next, std::vector<int>(threads, lines_each));
}

TEST(ConsoleQueue, AStallIsToldOnceAndFinishGivesUpOnAReaderThatTakesNothing) {
  for (bool by_name : {false, true}) {
    SCOPED_TRACE(by_name ? "a pipe opened by its name" : "a pipe");
    TestPipe pipe(by_name);
    ASSERT_GE(pipe.write_end(), 0);
    std::atomic<int> stalls{0};
    ConsoleQueue queue(
        pipe.write_end(), 1 << 20, 50ms, [](void* count) { ++*static_cast<std::atomic<int>*>(count); }, &stalls);
    // Twice what the pipe holds: the put returns all the same.
    const std::string block(8192, 's');
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(queue.put(block, false));
      EXPECT_GT(queue.queued(), 0u);
      ASSERT_TRUE(test_support::wait_until("the writer's stall of this round", [&] { return stalls.load() == round; }));
      // Nothing moves for a while: finish gives up, and the stall is not
      // told again.
      EXPECT_FALSE(queue.finish(300ms));
      EXPECT_EQ(stalls.load(), round);
      EXPECT_EQ(pipe.read_bytes(block.size()), block);
      EXPECT_TRUE(queue.finish(20s));
    }
    // The queue ends with bytes that a stalled reader never takes.
    ASSERT_TRUE(queue.put(block, false));
  }
}

TEST(ConsoleQueue, AReaderThatIsGoneMakesTheRestGoAwayWithoutWaiting) {
  std::signal(SIGPIPE, SIG_IGN);
  TestPipe pipe;
  ConsoleQueue queue(pipe.write_end(), 1024);
  ASSERT_TRUE(queue.put("before\n", false));
  pipe.close_read_end();
  EXPECT_TRUE(queue.put("after\n", false));
  EXPECT_TRUE(queue.finish(20s));
  EXPECT_EQ(queue.queued(), 0u);
}

// The threads of this process now.
std::size_t own_threads() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(ConsoleQueue, TheWriterThreadEndsOnceItHasNothingToWriteAndStartsAgainWhenNeeded) {
  TestPipe pipe;
  ConsoleQueue queue(pipe.write_end(), 1 << 20);
  const std::size_t before = own_threads();
  // Each round puts more than the pipe holds, so that the rest waits for the
  // writer thread, which must be gone again once the reader took it all.
  const std::string block(200000, 'w');
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(queue.put(block, false));
    EXPECT_EQ(pipe.read_bytes(block.size()), block);
    EXPECT_TRUE(test_support::wait_until("the console's writer thread to end", [&] { return own_threads() <= before; }))
        << own_threads() << " threads, " << before << " before";
  }
  EXPECT_TRUE(queue.finish(20s));
}

TEST(ConsoleQueue, AWaitForWrittenBytesEndsOnlyOnceTheReaderHasTakenThem) {
  TestPipe pipe;
  ConsoleQueue queue(pipe.write_end(), 1 << 20);
  std::uint64_t first_end = 0;
  std::uint64_t second_end = 0;
  ASSERT_TRUE(queue.put("first\n", false, nullptr, &first_end));
  EXPECT_EQ(first_end, 6u);
  // The pipe takes a page; the rest waits for the writer thread.
  const std::string block(10000, 'b');
  ASSERT_TRUE(queue.put(block, false, nullptr, &second_end));
  EXPECT_EQ(second_end, first_end + block.size());
  RoomSignal signal;
  EXPECT_TRUE(queue.written_up_to(first_end, &signal.waiter));
  EXPECT_FALSE(queue.written_up_to(second_end, &signal.waiter));
  std::string seen;
  std::thread reader([&] { seen = pipe.read_bytes(first_end + block.size()); });
  ASSERT_TRUE(signal.wait()) << "never told that the bytes were written";
  EXPECT_TRUE(queue.written_up_to(second_end, &signal.waiter));
  reader.join();
  EXPECT_TRUE(seen == "first\n" + block);
}

TEST(ConsoleQueue, WhatIsDroppedPastTheBoundIsCountedInOneLineOnceThereIsRoom) {
  TestPipe pipe;
  ConsoleQueue queue(pipe.write_end(), 8192);
  queue.note_drops_with([](std::uint64_t count) { return "dropped " + std::to_string(count) + "\n"; });
  const std::string line = std::string(999, 'd') + "\n";
  constexpr int lines = 40;
  for (int i = 0; i < lines; ++i) queue.put_or_drop(line);
  // The pipe's page and the bound, plus the one line that passed it.
  EXPECT_LE(queue.queued(), 8192u + line.size());
  std::string seen;
  while (seen.find("dropped ") == std::string::npos || seen.back() != '\n') {
    const std::string more = pipe.read_bytes(1);
    ASSERT_FALSE(more.empty());
    seen += more;
  }
  const std::size_t note = seen.find("dropped ");
  const int kept = static_cast<int>(note / line.size());
  EXPECT_EQ(seen.substr(0, note), [&] {
    std::string all;
    for (int i = 0; i < kept; ++i) all += line;
    return all;
  }());
  EXPECT_EQ(seen.substr(note), "dropped " + std::to_string(lines - kept) + "\n");
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, lines);
}

std::vector<std::string> loss_notes;

TEST(ConsoleQueue, LinesLostToAFailingDescriptorAreToldOnceWithTheirCount) {
  std::signal(SIGPIPE, SIG_IGN);
  TestPipe pipe;
  ConsoleQueue queue(pipe.write_end(), 1 << 20);
  loss_notes.clear();
  queue.tell_losses({[](int error) { loss_notes.push_back(std::string("failed: ") + std::strerror(error)); },
                     [](std::uint64_t lines) { loss_notes.push_back("lost " + std::to_string(lines)); }});
  ASSERT_TRUE(queue.put("kept\n", false));
  // Read before the reader goes: where the descriptor refuses a write that
  // does not wait (under an emulator), the writer thread writes it a moment
  // later.
  ASSERT_EQ(pipe.read_bytes(5), "kept\n");
  pipe.close_read_end();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.put("lost line\n", false));
  EXPECT_TRUE(queue.put("two\nlines\n", false));
  EXPECT_TRUE(queue.finish(20s));
  EXPECT_EQ(loss_notes, std::vector<std::string>{"failed: Broken pipe"});
  queue.tell_lost_so_far();
  queue.tell_lost_so_far();
  EXPECT_EQ(loss_notes, (std::vector<std::string>{"failed: Broken pipe", "lost 5"}));
}

TEST(OutputBatch, OnlyTheFiberWhoseEntryIsStillHeldWaitsForIt) {
  test_support::CaptureFd out(STDOUT_FILENO);
  platform::FiberLocals writer;
  platform::FiberLocals other;
  OutputBatch batch;
  platform::FiberLocals* own = platform::swap_fiber_locals(&writer);
  platform::console::write_out("held\n");
  EXPECT_TRUE(OutputBatch::pending());
  platform::swap_fiber_locals(&other);
  EXPECT_FALSE(OutputBatch::pending());
  platform::swap_fiber_locals(&writer);
  EXPECT_TRUE(batch.flush());
  EXPECT_FALSE(OutputBatch::pending());
  platform::swap_fiber_locals(own);
  EXPECT_EQ(out.text(), "held\n");
}

}  // namespace
