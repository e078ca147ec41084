#include "platform/base/console_queue.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace platform::console {

namespace {

using Clock = std::chrono::steady_clock;

// The most of what others queued that a caller writes after its own bytes;
// more is left to the writer thread, so that no caller writes long.
constexpr std::size_t taken_over_most = 64 * 1024;
// The most that one write of a descriptor without "not now" carries.
constexpr std::size_t blocking_piece = 4096;
// How long the writer thread waits for work before it ends.
constexpr std::chrono::seconds writer_idle_end{2};

// How a descriptor that cannot be written without waiting is written:
// regular files and devices other than terminals take every write without a
// reader to wait for, so a plain write does; a pipe opened by its name gets
// a description of its own that never waits (open_nonblocking_twin); anything
// else (a terminal, or such a pipe that cannot be opened again) only ever
// from the writer thread.
bool takes_plain_writes(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return true;
  return S_ISCHR(st.st_mode) && ::isatty(fd) == 0;
}

// A pipe opened by its name (a container's log driver hands one over) is
// opened once more, by the process's own link to it, as a description that
// never waits: its writes then refuse at once when the pipe is full instead
// of waiting for the reader. -1 when fd is no such pipe or cannot be opened.
int open_nonblocking_twin(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const int twin = ::open(link.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (twin < 0) return -1;
  struct stat same {};
  if (::fstat(twin, &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino) {
    ::close(twin);
    return -1;
  }
  return twin;
}

}  // namespace

ConsoleQueue::ConsoleQueue(int fd, std::size_t bound, std::chrono::milliseconds stall_after,
                           void (*stalled)(void* owner), void* stall_owner)
    : fd_(fd), bound_(bound), stall_after_(stall_after), stalled_(stalled), stall_owner_(stall_owner) {}

ConsoleQueue::~ConsoleQueue() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  work_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (own_fd_ >= 0) ::close(own_fd_);
}

void ConsoleQueue::wake_writer_locked() {
  if (writer_.joinable() && !writer_ended_) {
    work_.notify_one();
    return;
  }
  // A writer that ended has let go of the lock for good: joining it here
  // waits only for its thread to finish.
  if (writer_.joinable()) writer_.join();
  writer_ended_ = false;
  try {
    writer_ = std::thread(&ConsoleQueue::run_writer, this);
  } catch (const std::system_error&) {
    // Without a thread the bytes wait for the next put to try again.
  }
}

bool ConsoleQueue::put(std::string_view text, bool over_bound, Waiter* waiter, std::uint64_t* end) {
  std::unique_lock<std::mutex> hold(lock_);
  if (end != nullptr) *end = put_total_ + text.size();
  if (text.empty()) return true;
  if (!over_bound && pending_.size() + in_flight_ >= bound_) {
    if (waiter != nullptr && !waiter->registered) {
      waiter->registered = true;
      waiters_.push_back(waiter);
    }
    return false;
  }
  put_total_ += text.size();
  // Behind bytes that wait, or beside a write under way, the text waits too.
  if (writing_ || !pending_.empty()) {
    pending_.append(text);
    if (!writing_) wake_writer_locked();
    return true;
  }
  // The descriptor is free: the caller writes, without the lock and without
  // waiting; the writer thread takes over only what it leaves.
  writing_ = true;
  const Attempt done = write_unlocked(hold, text);
  // What other callers queued behind this write goes out in one more write
  // here, when the descriptor took everything and that is little: waking
  // the writer thread for it would cost two switches of threads.
  if (!done.failed && !done.blocked && !pending_.empty() && pending_.size() <= taken_over_most) {
    take_over_locked(hold);
  }
  writing_ = false;
  // The bytes this caller wrote were counted against the bound while they
  // went out: a put refused meanwhile waits for this word, and no other may
  // come (nothing may be left for the writer thread).
  tell_waiters_locked();
  if (!pending_.empty()) wake_writer_locked();
  progress_.notify_all();
  return true;
}

void ConsoleQueue::put_or_drop(std::string_view text) {
  if (put(text, false)) return;
  std::lock_guard<std::mutex> hold(lock_);
  ++dropped_;
}

bool ConsoleQueue::written_up_to(std::uint64_t mark, Waiter* waiter) {
  if (settled_total_.load(std::memory_order_acquire) >= mark) return true;
  if (waiter == nullptr) return false;
  std::lock_guard<std::mutex> hold(lock_);
  if (settled_total_.load(std::memory_order_relaxed) >= mark) return true;
  waiter->mark = mark;
  if (!waiter->registered) {
    waiter->registered = true;
    written_waiters_.push_back(waiter);
  }
  return false;
}

void ConsoleQueue::write_now() {
  std::unique_lock<std::mutex> hold(lock_);
  if (writing_ || pending_.empty() || mode_.load(std::memory_order_relaxed) == Mode::blocking) return;
  writing_ = true;
  take_over_locked(hold);
  writing_ = false;
  if (!pending_.empty()) wake_writer_locked();
  progress_.notify_all();
}

void ConsoleQueue::settled_locked(std::size_t n) {
  if (n == 0) return;
  const std::uint64_t now = settled_total_.load(std::memory_order_relaxed) + n;
  settled_total_.store(now, std::memory_order_release);
  std::erase_if(written_waiters_, [now](Waiter* w) {
    if (w->mark > now) return false;
    w->registered = false;
    w->room(w->owner);
    return true;
  });
}

// A write that took bytes ends a run of failures: the lines it lost are told.
void ConsoleQueue::took(std::size_t n) {
  if (n > 0 && failing_.load(std::memory_order_relaxed)) {
    failing_.store(false);
    tell_lost_so_far();
  }
}

// The descriptor takes nothing any more: dropped is gone, and the first
// failure of a run is told.
void ConsoleQueue::failed(std::string_view dropped, int error) {
  lost_lines_ += static_cast<std::uint64_t>(std::ranges::count(dropped, '\n'));
  if (!failing_.exchange(true) && loss_notes_.failed != nullptr) loss_notes_.failed(error);
}

void ConsoleQueue::tell_lost_so_far() {
  const std::uint64_t lines = lost_lines_.exchange(0);
  if (lines > 0 && loss_notes_.lost != nullptr) loss_notes_.lost(lines);
}

// Writes the queued bytes on the calling thread, with the lock given up
// meanwhile; what the descriptor does not take goes back to the front.
void ConsoleQueue::take_over_locked(std::unique_lock<std::mutex>& hold) {
  std::string more;
  more.swap(pending_);
  write_unlocked(hold, more);
  // The room made may let waiting callers go on.
  tell_waiters_locked();
}

// One write of the caller's own while it holds the writing turn: the lock is
// given up for it, and what the descriptor leaves goes back to the front of
// the queue, ahead of what others put meanwhile.
ConsoleQueue::Attempt ConsoleQueue::write_unlocked(std::unique_lock<std::mutex>& hold, std::string_view text) {
  in_flight_ = text.size();
  hold.unlock();
  const Attempt done = attempt(text);
  took(done.written);
  if (done.failed) failed(text.substr(done.written), done.error);
  hold.lock();
  in_flight_ = 0;
  if (!done.failed && done.written < text.size()) pending_.insert(0, text.substr(done.written));
  settled_locked(done.failed ? text.size() : done.written);
  return done;
}

void ConsoleQueue::cancel(Waiter& waiter) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!waiter.registered) return;
  waiter.registered = false;
  std::erase(waiters_, &waiter);
  std::erase(written_waiters_, &waiter);
}

bool ConsoleQueue::finish(std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> hold(lock_);
  while (pending_.size() + in_flight_ > 0) {
    const std::uint64_t before = settled_total_.load();
    const bool moved = progress_.wait_for(hold, patience, [&] {
      return pending_.size() + in_flight_ == 0 || settled_total_.load() != before;
    });
    if (!moved) return false;
  }
  return true;
}

std::size_t ConsoleQueue::queued() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pending_.size() + in_flight_;
}

std::uint64_t ConsoleQueue::lines_queued() const {
  std::lock_guard<std::mutex> hold(lock_);
  auto lines = [](std::string_view text) { return static_cast<std::uint64_t>(std::ranges::count(text, '\n')); };
  std::uint64_t n = lines(pending_);
  // The writer's chunk is changed only with the lock held.
  if (writer_turn_) n += lines(std::string_view(chunk_).substr(chunk_.size() - in_flight_));
  return n;
}

void ConsoleQueue::give_up_when_stalled(std::chrono::milliseconds after, void (*give_up)(void* owner), void* owner) {
  give_up_owner_.store(owner);
  give_up_after_.store(after.count());
  give_up_since_.store(Clock::now().time_since_epoch().count());
  give_up_.store(give_up);
}

// Writes what the descriptor takes now, never waiting for it.
ConsoleQueue::Attempt ConsoleQueue::attempt(std::string_view text) {
  Attempt a;
  while (a.written < text.size()) {
    const std::string_view rest = text.substr(a.written);
    const Mode mode = mode_.load(std::memory_order_relaxed);
    if (mode == Mode::blocking) {
      a.blocked = true;
      return a;
    }
    ssize_t n = 0;
    if (mode == Mode::nowait) {
      iovec piece{const_cast<char*>(rest.data()), rest.size()};
      n = ::pwritev2(fd_, &piece, 1, -1, RWF_NOWAIT);
      // A descriptor that cannot say "not now" is written another way.
      if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
        // Only the thread that holds the writing turn gets here.
        Mode next = Mode::blocking;
        if (takes_plain_writes(fd_)) {
          next = Mode::plain;
        } else if ((own_fd_ = open_nonblocking_twin(fd_)) >= 0) {
          next = Mode::own_nonblocking;
        }
        mode_.store(next, std::memory_order_relaxed);
        continue;
      }
    } else {
      n = ::write(mode == Mode::own_nonblocking ? own_fd_ : fd_, rest.data(), rest.size());
    }
    if (n > 0) {
      a.written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      a.blocked = true;
      return a;
    } else {
      a.failed = true;
      a.error = n < 0 ? errno : EIO;
      return a;
    }
  }
  return a;
}

// Waits until the descriptor may take bytes, until quiet_at has passed
// without that, or until the queue ends.
ConsoleQueue::Readiness ConsoleQueue::wait_writable(Clock::time_point quiet_at, Clock::time_point last_taken) {
  // The end of the queue, and a wish to give up, are looked for at this pace
  // while a reader stalls.
  constexpr std::chrono::milliseconds stop_check{100};
  for (;;) {
    if (stop_.load()) return Readiness::stopping;
    std::chrono::milliseconds left = stop_check;
    if (give_up_.load() != nullptr) {
      const Clock::time_point since{Clock::duration{give_up_since_.load()}};
      const Clock::time_point at = std::max(since, last_taken) + std::chrono::milliseconds{give_up_after_.load()};
      left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()));
      if (left.count() <= 0) return Readiness::give_up;
    }
    if (quiet_at != Clock::time_point::max()) {
      left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(quiet_at - Clock::now()));
      if (left.count() <= 0) return Readiness::quiet;
    }
    pollfd fd{fd_, POLLOUT, 0};
    // An error or hang-up shows in the next write.
    if (::poll(&fd, 1, static_cast<int>(left.count())) > 0) return Readiness::writable;
  }
}

void ConsoleQueue::written(std::size_t n) {
  std::lock_guard<std::mutex> hold(lock_);
  in_flight_ -= n;
  settled_locked(n);
  // The stall is over once everything has gone. This is decided here, where
  // the queue is seen empty, and not once the writer has finished its chunk:
  // by then a put may have queued the first bytes of the next stall.
  if (pending_.empty() && in_flight_ == 0) stall_told_ = false;
  tell_waiters_locked();
  progress_.notify_all();
}

void ConsoleQueue::tell_waiters_locked() {
  if (pending_.size() + in_flight_ >= bound_) return;
  if (dropped_ > 0 && drop_note_ != nullptr) {
    // The note goes out ahead of what is put from now on, and the writer
    // (or the caller that holds the turn) sends it.
    const std::string note = drop_note_(dropped_);
    dropped_ = 0;
    pending_.append(note);
    put_total_ += note.size();
  }
  if (waiters_.empty()) return;
  for (Waiter* w : waiters_) {
    w->registered = false;
    w->room(w->owner);
  }
  waiters_.clear();
}

// The writer thread's part: writes chunk_ whole, waiting for the descriptor
// as long as it takes, and tells of a stall once.
void ConsoleQueue::write_out(std::string_view text) {
  std::size_t done = 0;
  Clock::time_point last_taken = Clock::now();
  // A terminal (or a pipe opened by its name that could not be opened
  // again) is written with a plain write, and only once poll says it takes
  // some; only this thread ever waits in that write.
  bool said_writable = false;
  while (done < text.size()) {
    const std::string_view rest = text.substr(done);
    Attempt a;
    if (mode_.load(std::memory_order_relaxed) != Mode::blocking) {
      a = attempt(rest);
    } else if (said_writable) {
      said_writable = false;
      // A pipe that polls writable has a page free: a write of no more
      // returns at once, so a stall is still seen.
      const ssize_t n = ::write(fd_, rest.data(), std::min(rest.size(), blocking_piece));
      if (n > 0) a.written = static_cast<std::size_t>(n);
      a.failed = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
      a.error = n < 0 ? errno : EIO;
      a.blocked = !a.failed;
    } else {
      a.blocked = true;
    }
    if (a.written > 0) {
      done += a.written;
      last_taken = Clock::now();
      took(a.written);
      written(a.written);
    }
    if (a.failed) {
      // The rest cannot go anywhere; it counts as gone.
      failed(text.substr(done), a.error);
      written(text.size() - done);
      return;
    }
    if (done == text.size() || !a.blocked) continue;
    const Readiness ready =
        wait_writable(stall_told_ ? Clock::time_point::max() : last_taken + stall_after_, last_taken);
    if (ready == Readiness::stopping) return;
    if (ready == Readiness::give_up) {
      // Asked once; should it come back, the queue goes on waiting.
      give_up_.exchange(nullptr)(give_up_owner_.load());
      continue;
    }
    if (ready == Readiness::writable) said_writable = true;
    if (ready == Readiness::quiet) {
      stall_told_ = true;
      if (stalled_ != nullptr) stalled_(stall_owner_);
    }
  }
}

void ConsoleQueue::run_writer() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    // A writer with nothing to do for a while ends, so that a burst a
    // reader fell behind on leaves no thread behind it; the next bytes
    // that need one start it again.
    if (!work_.wait_for(hold, writer_idle_end, [&] { return stop_ || (!writing_ && !pending_.empty()); })) {
      writer_ended_ = true;
      return;
    }
    if (stop_) return;
    writing_ = true;
    writer_turn_ = true;
    chunk_.swap(pending_);
    in_flight_ = chunk_.size();
    hold.unlock();
    write_out(chunk_);
    hold.lock();
    writer_turn_ = false;
    // A long stall may have grown the buffer far past the bound; its memory
    // goes back once written.
    if (chunk_.capacity() > 2 * bound_) {
      std::string().swap(chunk_);
    } else {
      chunk_.clear();
    }
    writing_ = false;
    if (stop_) return;
    tell_waiters_locked();
    progress_.notify_all();
  }
}

}  // namespace platform::console
