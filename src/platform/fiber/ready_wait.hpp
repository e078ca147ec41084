#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <span>

#include "platform/locals/fiber_locals.hpp"

namespace platform {

class ReadyWaiter;

// The socket of the client that the running fiber serves, or -1: the one a
// wait that ends when its client leaves watches (Parked::hangup_fd).
struct ClientSocket {
  static constexpr std::size_t fiber_cell = 0;
  int fd = -1;
};
template <>
const bool FiberCellClaim<ClientSocket::fiber_cell>::taken;

// A fiber (or a plain thread) that waits until another thread lets
// it go, holding no descriptor of its own for it. prepare() on the waiting
// side, before anything else can see the record; then any thread may call
// unpark(), once, before or after park() is entered.
struct Parked {
  // The waiting side's loop, or nullptr on a thread without one.
  ReadyWaiter* home = nullptr;
  // The loop's fiber that waits.
  void* fiber = nullptr;
  // Without a loop: set by unpark().
  std::atomic<bool> released{false};
  // On a loop: set on the loop's own thread when the unpark() reached it.
  bool woken = false;
  // A socket whose client leaving ends the wait too, or -1; hung_up says it
  // did. A client leaves when it resets, or when it ends its stream with
  // nothing unread behind what it sent (see client_left).
  int hangup_fd = -1;
  bool hung_up = false;
  // Without a loop: a descriptor of the waiting thread that unpark() makes
  // readable, so that the thread can watch the socket meanwhile; or -1.
  int wake_fd = -1;
  // Set by the releasing side when it lets the waiter go without what it
  // waited for, to have back what the waiter holds: the waiter's owner gives
  // that up once the waiter is done.
  bool turned_away = false;
};

// What an event loop offers to code that runs on one of its fibers:
// a way to wait for descriptors without holding up the loop's other work.
class ReadyWaiter {
 public:
  virtual ~ReadyWaiter() = default;
  // Behaves as poll(2) with no time limit: suspends the caller until at least
  // one descriptor is ready for what its events ask, fills in every revents
  // and returns how many are ready, or -1 with errno set.
  virtual int wait(std::span<pollfd> fds) = 0;
  // Suspends the caller until the loop has looked at its descriptors once
  // more and served what was ready, so that long work on a fiber
  // does not hold up the loop's other connections. A waiter with nothing
  // else to run returns at once.
  virtual void yield() {}
  // Sheds a connection that has no request in progress, so that a
  // descriptor is free when it returns; false when none may be shed.
  virtual bool shed_for_descriptor() { return false; }
  // A request holds one descriptor more (true) or gives it back: it counts
  // as a connection against the server's budget while it is held.
  virtual void hold_descriptor(bool) noexcept {}
  // Records the running fiber in p. A waiter without fibers
  // leaves p to the thread: it takes p.home away, so the next two are never
  // called for it.
  virtual void prepare(Parked& p) noexcept { p.home = nullptr; }
  // Suspends the running fiber until unpark(p) has reached this loop
  // or p's client leaves; the loop tells of the socket's events, no timer
  // looks.
  virtual void park(Parked&) noexcept {}
  // From any thread: lets p's fiber go on.
  virtual void unpark(Parked&) noexcept {}
  // Suspends the running fiber for about that long; the loop's timer
  // brings it back. Without fibers the thread sleeps.
  virtual void sleep_for(std::chrono::milliseconds time) noexcept;
};

// Waits as ReadyWaiter::wait does. On a thread whose event loop has installed
// a waiter only the calling fiber waits; elsewhere the calling thread
// blocks in poll(2). The descriptors should be non-blocking, so that a spurious
// wake-up costs one EAGAIN and not a stalled loop.
int wait_ready(std::span<pollfd> fds);

// Lets the calling fiber's loop serve its other work before it goes
// on, as ReadyWaiter::yield does; does nothing on a thread without a waiter,
// which has no one else to let run.
void yield_to_loop();
// Called where opening a descriptor failed with EMFILE or ENFILE: on a loop's
// fiber, sheds the connection the loops may spare most and returns true, so
// that the caller tries once more; false elsewhere or when none may be shed.
bool shed_for_descriptor();

// Told by a request that holds a descriptor for a while, a file it sends,
// when it opens it (true) and when it closes it: on a loop the descriptor
// counts against the budget of connections, and passing the budget sheds one.
void hold_descriptor(bool held) noexcept;

// True when the peer of the socket fd has left: it reset the connection, or
// ended its stream and every byte it sent before the end has been read. A
// peer that ended its stream behind bytes still unread has not: those bytes
// are requests it wants answered. One recv(2) that only looks.
bool client_left(int fd) noexcept;

// The waiting side's steps for p, as described at Parked: on a loop only the
// fiber waits, elsewhere the thread.
void prepare_park(Parked& p) noexcept;
void park(Parked& p) noexcept;
// Lets p's waiter go on; from any thread. Whoever calls it holds a lock that
// the waiter takes before it lets p go, so that p outlives the call.
void unpark(Parked& p) noexcept;

// Lets about that much time pass: on a loop only the fiber waits.
void sleep_for(std::chrono::milliseconds time) noexcept;

// Installs waiter for the calling thread (nullptr removes it). An event loop
// calls this on its own thread before it runs any fiber.
void set_thread_ready_waiter(ReadyWaiter* waiter);

}  // namespace platform
