#include "platform/http/loop/event_loop.hpp"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>

#include "platform/http/loop/connection.hpp"
#include "platform/http/loop/descriptor_watch.hpp"
#include "platform/http/loop/server_core.hpp"

namespace platform::http {

namespace {

// Fiber stacks: sanitized builds need far more than plain ones. Only
// the pages a request touches become memory.
#if defined(CA_FIBER_SANITIZER_ADDRESS) || defined(CA_FIBER_SANITIZER_THREAD)
constexpr std::size_t stack_size = std::size_t{8} << 20;
#else
constexpr std::size_t stack_size = std::size_t{512} << 10;
#endif
// Stacks and input buffers kept for the next requests of a loop. Every
// request of a batch may hold its stack until the batch's log lines are out,
// so the pool keeps enough for a busy batch without mapping stacks anew.
constexpr std::size_t stacks_kept = 64;
constexpr std::size_t buffers_kept = 64;
// Events taken from the kernel at once.
constexpr int batch_size = 256;
// How long a loop that has just served something keeps looking for more
// before it sleeps.
constexpr std::chrono::microseconds awake_after_work{50};

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

// fd when it is a descriptor; else what made it failed, and this throws.
int made(int fd, const char* what) {
  if (fd < 0) fail(what);
  return fd;
}

}  // namespace

EventLoop::EventLoop(ServerCore& core, std::size_t index)
    : core_(core),
      index_(index),
      epoll_fd_(made(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      wake_fd_(made(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")),
      listener_target_(*this, [](EventLoop& loop) { loop.accept_.on_ready(); }),
      wake_target_(*this, [](EventLoop& loop) { loop.on_wake(); }),
      timer_target_(*this, [](EventLoop& loop) { loop.timer_.on_fired(); }),
      signal_target_(*this, [](EventLoop& loop) { loop.stop_.on_signal(); }),
      shedding_(*this, core),
      timer_(*this),
      stop_(*this, core),
      console_(*this),
      stacks_(stack_size, stacks_kept),
      buffers_(buffers_kept),
      accept_(*this, core, epoll_fd_.get(), listener_target_) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = static_cast<EventTarget*>(&wake_target_);
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev) != 0) fail("epoll_ctl");
  ev.data.ptr = static_cast<EventTarget*>(&timer_target_);
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, timer_.fd(), &ev) != 0) fail("epoll_ctl");
}

EventLoop::~EventLoop() {
  for (Connection* c : connections_) delete c;
  free_retired();
}

void EventLoop::run() noexcept {
  set_thread_ready_waiter(this);
  // The first loop reads the stop signals, and runs on until every request
  // of the server has ended, so that a second signal still cuts them.
  const bool reads_signals = core_.signal_fd >= 0 && core_.loops.front().get() == this;
  if (reads_signals) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<EventTarget*>(&signal_target_);
    ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, core_.signal_fd, &ev);
  }
  console_.open();
  epoll_event events[batch_size];
  bool worked = false;
  while (!(stopping() && connections_.empty() && (!reads_signals || core_.in_progress.load() == 0))) {
    int n = next_events(events, worked);
    worked = n > 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      core_.request_stop("epoll_wait: " + std::error_code(errno, std::system_category()).message());
      break;
    }
    for (int i = 0; i < n; ++i) static_cast<EventTarget*>(events[i].data.ptr)->on_events(events[i].events);
    // Those that yielded go on after the connections that were ready.
    for (Connection* c : yielded_) schedule(*c);
    yielded_.clear();
    run_queue();
    // The batch's log lines go out, then the answers whose lines have been
    // written, which may gather more.
    while (console_.answer()) run_queue();
    free_retired();
    order().publish();
  }
  // Fibers of other loops that waited for this one's closes go on.
  take_mailbox();
  set_thread_ready_waiter(nullptr);
  console_.close();
}

void EventLoop::run_queue() {
  // Running one connection may schedule others, or itself again.
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    // A long batch frees the memory that other loops asked for on the way.
    if (core_.heads.may_have_heads_to_shed(index_)) close_heads_to_shed();
    Connection* c = queue_[i];
    c->membership().queued = false;
    c->run();
  }
  queue_.clear();
}

void EventLoop::free_retired() {
  if (retired_.empty()) return;
  // A request may wait for its log line across batches; one that closes
  // meanwhile is not to be woken.
  console_.forget_retired();
  for (Connection* c : retired_) delete c;
  retired_.clear();
}

void EventLoop::wake() noexcept {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

void EventLoop::schedule(Connection& c) {
  Membership& m = c.membership();
  if (m.queued || m.retired) return;
  m.queued = true;
  queue_.push_back(&c);
}

bool EventLoop::enter(Connection& c) {
  Membership& m = c.membership();
  try {
    m.place = connections_.insert(connections_.end(), &c);
  } catch (const std::bad_alloc&) {
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = static_cast<EventTarget*>(&c);
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, c.fd(), &ev) != 0) {
    connections_.erase(m.place);
    m.place = {};
    return false;
  }
  return true;
}

void EventLoop::retire(Connection& c) {
  Membership& m = c.membership();
  if (m.retired) return;
  m.retired = true;
  // Closing the descriptor is not enough: a child being spawned may hold a
  // copy of it for a moment, and its events would go on to a freed target.
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, c.fd(), nullptr);
  connections_.erase(m.place);
  accept_.left();
  timer_.forget(c);
  retired_.push_back(&c);
}

void EventLoop::on_wake() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(wake_fd_.get(), &count, sizeof count);
  if (core_.stopping.load() && !stopping()) stop_.start();
  take_mailbox();
  close_heads_to_shed();
}

// Serves the connections other loops handed over, lets go the fibers that
// other threads released, and passes on the ones of other loops that waited
// for this loop's closes. Those are taken before the shed requests are done,
// so that each one's request is among them.
void EventLoop::take_mailbox() {
  std::vector<Parked*> woken;
  std::vector<Parked*> forwarded;
  {
    std::lock_guard<std::mutex> hold(mailbox_lock_);
    woken.swap(mailbox_);
    forwarded.swap(after_sheds_);
  }
  accept_.take_handed();
  shedding_.take_shed_requests();
  for (Parked* p : forwarded) p->home->unpark(*p);
  for (Parked* p : woken) {
    p->woken = true;
    static_cast<Connection*>(p->fiber)->unparked();
  }
}

ShedOrder& EventLoop::order() noexcept { return core_.budget.order(index_); }

void EventLoop::unpark_after_sheds(Parked& p) {
  {
    std::lock_guard<std::mutex> hold(mailbox_lock_);
    after_sheds_.push_back(&p);
  }
  wake();
}

void EventLoop::prepare(Parked& p) noexcept {
  // Off a fiber the thread itself waits.
  if (running_ == nullptr) p.home = nullptr;
  p.fiber = running_;
}

void EventLoop::park(Parked& p) noexcept { static_cast<Connection*>(p.fiber)->park(p); }

void EventLoop::unpark(Parked& p) noexcept {
  try {
    std::lock_guard<std::mutex> hold(mailbox_lock_);
    mailbox_.push_back(&p);
  } catch (const std::bad_alloc&) {
    // Without memory for the note the fiber would wait for ever.
    std::abort();
  }
  wake();
}

void EventLoop::sleep_for(std::chrono::milliseconds time) noexcept {
  if (running_ == nullptr) {
    // Off a fiber the thread itself sleeps.
    ReadyWaiter::sleep_for(time);
    return;
  }
  Parked p;
  p.home = this;
  p.fiber = running_;
  timer_.wake_at(Clock::now() + time, p);
  running_->park(p);
}

// Closes the stalled heads of this loop that another loop chose to close.
void EventLoop::close_heads_to_shed() {
  for (HeadCharge* c : core_.heads.take_heads_to_shed(index_)) c->owner->close_stalled_head();
}

void EventLoop::yield() {
  Connection* owner = running_;
  if (owner == nullptr) return;
  yielded_.push_back(owner);
  owner->wait_turn();
}

int EventLoop::next_events(epoll_event* events, bool worked) {
  // Fibers that yielded wait only for a look at what is ready.
  if (!yielded_.empty()) return ::epoll_wait(epoll_fd_.get(), events, batch_size, 0);
  // A loop that has just served something looks again for a short while
  // before it sleeps: a client that waited for its answer often sends its
  // next request within that time, and a sleeping CPU (on a virtual machine
  // above all) takes longer to wake than the request takes to serve. While
  // a fiber of the loop waits for a tool run, the loop sleeps at once and
  // leaves the CPU to the docker CLI.
  if (worked && waiting_ == 0) {
    const auto until = std::chrono::steady_clock::now() + awake_after_work;
    do {
      const int n = ::epoll_wait(epoll_fd_.get(), events, batch_size, 0);
      if (n != 0 || console_.caught_up(false)) return n;
      // Another thread that waits for this CPU (a kernel worker, the
      // console's writer) runs first, instead of waiting for the end of
      // the loop's time slice while the loop finds nothing.
      ::sched_yield();
    } while (std::chrono::steady_clock::now() < until);
  }
  // Answers whose lines another thread is writing are looked for while the
  // loop is awake; before it sleeps, the console is asked to wake it for them.
  if (console_.caught_up(true)) return 0;
  return ::epoll_wait(epoll_fd_.get(), events, batch_size, -1);
}

int EventLoop::wait(std::span<pollfd> fds) {
  Connection* owner = running_;
  if (owner == nullptr) {
    // Not on a fiber of this loop: the thread itself waits.
    for (;;) {
      int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  // Counted while the fiber waits, however it leaves.
  struct Counted {
    std::size_t& count;
    explicit Counted(std::size_t& c) noexcept : count(c) { ++count; }
    ~Counted() { --count; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
  } counted(waiting_);
  return wait_through_loop(epoll_fd_.get(), *owner, fds);
}

}  // namespace platform::http
