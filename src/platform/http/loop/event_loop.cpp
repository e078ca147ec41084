#include "platform/http/loop/event_loop.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <memory>
#include <system_error>

#include "platform/base/console.hpp"
#include "platform/http/loop/stop_for_log.hpp"
#include "platform/http/loop/connection.hpp"
#include "platform/http/loop/descriptor_watch.hpp"
#include "platform/http/loop/loop_choice.hpp"
#include "platform/http/loop/server_core.hpp"
#include "platform/http/queued_requests.hpp"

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
// Connections accepted per readiness of the listening socket: one, so that
// the kernel wakes the other loops for the next ones and the connections of
// a burst spread over the loops.
constexpr int accepts_per_event = 1;
// How long accepting waits for the shed closes under way.
constexpr std::chrono::milliseconds shed_wait{1};
// How long accepting waits when nothing may be shed yet: a peer that stalls
// may be shed once it has stalled for a while, and a request may end.
constexpr std::chrono::milliseconds room_wait{100};
// How long a closing connection keeps reading what the peer still sends.
constexpr std::chrono::milliseconds linger_time{500};
// How long the requests in progress may take to end after a stop signal.
constexpr std::chrono::seconds shutdown_grace{30};
// How often a stopping loop looks for peers that hold it up.
constexpr std::chrono::seconds drain_check_every{1};

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

}  // namespace

EventLoop::EventLoop(ServerCore& core, std::size_t index)
    : core_(core),
      index_(index),
      epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timer_fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      shedding_(*this, core),
      stacks_(stack_size, stacks_kept),
      buffers_(buffers_kept) {
  if (epoll_fd_.get() < 0) fail("epoll_create1");
  if (wake_fd_.get() < 0) fail("eventfd");
  if (timer_fd_.get() < 0) fail("timerfd_create");
  listener_target_.loop = this;
  listener_target_.handle = &EventLoop::on_accept;
  wake_target_.loop = this;
  wake_target_.handle = &EventLoop::on_wake;
  timer_target_.loop = this;
  timer_target_.handle = &EventLoop::on_timer;
  signal_target_.loop = this;
  signal_target_.handle = &EventLoop::on_signal;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = static_cast<EventTarget*>(&wake_target_);
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev) != 0) fail("epoll_ctl");
  ev.data.ptr = static_cast<EventTarget*>(&timer_target_);
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, timer_fd_.get(), &ev) != 0) fail("epoll_ctl");
  watch_listener();
}

EventLoop::~EventLoop() {
  for (Connection* c : connections_) delete c;
  free_retired();
}

// Every loop watches the listening sockets; the kernel wakes only one of
// those waiting for each new connection.
void EventLoop::watch_listener() {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = static_cast<EventTarget*>(&listener_target_);
  for (std::size_t i = 0; i < core_.listener.count(); ++i) {
    if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, core_.listener.fd(i), &ev) != 0) fail("epoll_ctl");
  }
}

void EventLoop::unwatch_listener() {
  for (std::size_t i = 0; i < core_.listener.count(); ++i) {
    ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, core_.listener.fd(i), nullptr);
  }
}

void EventLoop::run() noexcept {
  set_thread_ready_waiter(this);
  // The first loop reads the stop signals.
  if (core_.signal_fd >= 0 && core_.loops.front().get() == this) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<EventTarget*>(&signal_target_);
    ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, core_.signal_fd, &ev);
  }
  // What the requests of one batch write to standard output goes out in one
  // write at the end of the batch. When standard output's queue is full the
  // entries stay here, their requests wait, and the console wakes the loop
  // once there is room.
  console::OutputBatch output([](void* loop) noexcept { static_cast<EventLoop*>(loop)->wake(); }, this);
  output_ = &output;
  epoll_event events[batch_size];
  bool worked = false;
  // The loop that reads the stop signals runs on until every request of the
  // server has ended, so that a second signal still cuts them.
  const bool reads_signals = core_.signal_fd >= 0 && core_.loops.front().get() == this;
  while (!(stopping_ && connections_.empty() && (!reads_signals || core_.in_progress.load() == 0))) {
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
    // The batch's console entries go out first, then the answers whose
    // entries have been written, which may gather more. Those whose entries
    // still wait for the descriptor go on once the console says so.
    while (output.flush()) {
      for (Connection* c : console_waiters_) written_waiters_.emplace_back(output.handed_end(), c);
      console_waiters_.clear();
      bool released = false;
      while (console_caught_up(false)) {
        written_waiters_.front().second->console_written();
        written_waiters_.pop_front();
        released = true;
      }
      if (!released) break;
      run_queue();
    }
    free_retired();
    order().publish();
  }
  // Fibers of other loops that waited for this one's closes go on.
  take_mailbox();
  output_ = nullptr;
  set_thread_ready_waiter(nullptr);
}

bool EventLoop::console_caught_up(bool tell) {
  return !written_waiters_.empty() && output_->written(written_waiters_.front().first, tell);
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
  // A request may wait for room on standard output across batches; one
  // that closes meanwhile is not to be woken.
  if (!retired_.empty() && !console_waiters_.empty()) {
    std::erase_if(console_waiters_, [](Connection* c) { return c->membership().retired; });
  }
  if (!retired_.empty() && !written_waiters_.empty()) {
    std::erase_if(written_waiters_, [](const auto& w) { return w.second->membership().retired; });
  }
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

void EventLoop::after_console(Connection& c) { console_waiters_.push_back(&c); }

void EventLoop::retire(Connection& c) {
  Membership& m = c.membership();
  if (m.retired) return;
  m.retired = true;
  // Closing the descriptor is not enough: a child being spawned may hold a
  // copy of it for a moment, and its events would go on to a freed target.
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, c.fd(), nullptr);
  connections_.erase(m.place);
  load_.fetch_sub(1, std::memory_order_relaxed);
  if (m.in_linger) {
    lingering_.erase(m.linger_place);
    m.in_linger = false;
  }
  retired_.push_back(&c);
}

void EventLoop::linger(Connection& c) {
  Membership& m = c.membership();
  m.linger_deadline = Clock::now() + linger_time;
  m.linger_place = lingering_.insert(lingering_.end(), &c);
  m.in_linger = true;
  if (lingering_.size() == 1) arm_timer();
}

void EventLoop::on_accept() {
  // The batch that brought the stop may still hold the socket's readiness;
  // once this loop has given the socket up another may close it at any time.
  if (stopping_) return;
  bool shed_tried = false;
  for (int i = 0; i < accepts_per_event; ++i) {
    // Too many shed closes are still under way: new connections
    // wait in the backlog until those are done.
    if (!core_.room.may_accept()) {
      pause_accepting(Clock::now() + shed_wait);
      return;
    }
    // At the budget with nothing that may give way yet (every answer's peer
    // took bytes a moment ago, every body comes fast enough), a new client
    // waits in the backlog rather than being let in only to be closed.
    if (core_.room.over_budget() + 1 > 0 && core_.room.choose(index_, nullptr).victim == RoomPolicy::none) {
      wait_for_room();
      return;
    }
    sockaddr_storage peer{};
    int error = 0;
    int fd = core_.listener.accept(peer, error);
    if (fd < 0) {
      if (error == 0) return;
      // Out of descriptors: what the server can spare most closes, and the
      // accept is tried once more.
      if ((error == EMFILE || error == ENFILE) && !shed_tried) {
        shed_tried = true;
        if (shedding_.shed_for_accept()) {
          --i;
          continue;
        }
      }
      if (Listener::temporary(error)) {
        // Every loop leaves the socket alone until the shared wait is over.
        pause_accepting(core_.listener.failed(error));
      } else {
        core_.request_stop(core_.listener.failure_text(error));
      }
      return;
    }
    core_.listener.succeeded();
    // While descriptors are to spare a new connection may go to the loop
    // that serves the fewest; near the budget it stays where shedding
    // makes room for it.
    EventLoop& chosen = core_.room.over_budget() + 1 <= 0 ? chosen_loop() : *this;
    if (&chosen != this) {
      chosen.adopt(fd, peer);
      continue;
    }
    Connection* c = add_connection(fd, peer);
    if (c != nullptr && core_.room.due(RoomPolicy::Reason::new_connection)) shedding_.shed_for_new(*c);
  }
}

void EventLoop::wait_for_room() {
  if (!accept_paused_ && !stopping_) pause_accepting(Clock::now() + room_wait);
}

void EventLoop::pause_accepting(Clock::time_point until) {
  accept_resume_ = until;
  unwatch_listener();
  accept_paused_ = true;
  arm_timer();
}

Connection* EventLoop::add_connection(int fd, const sockaddr_storage& peer) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The socket is the connection's once it is made, and closes here if not.
  UniqueFd socket(fd);
  Connection* c = nullptr;
  try {
    c = new Connection(*this, fd, format_peer(peer));
    socket.release();
    c->membership().place = connections_.insert(connections_.end(), c);
    load_.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    // Without memory for it the connection cannot be served.
    delete c;
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = static_cast<EventTarget*>(c);
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    c->membership().place = {};
    connections_.pop_back();
    load_.fetch_sub(1, std::memory_order_relaxed);
    delete c;
    return nullptr;
  }
  return c;
}

EventLoop& EventLoop::chosen_loop() {
  const auto& loops = core_.loops;
  if (loops.size() < 2) return *this;
  loads_.resize(loops.size());
  for (std::size_t i = 0; i < loops.size(); ++i) loads_[i] = loops[i]->load();
  // The new connection counts for the loop that accepted it.
  if (index_ < loads_.size()) ++loads_[index_];
  const std::size_t chosen = choose_loop(loads_, index_);
  return chosen < loops.size() ? *loops[chosen] : *this;
}

void EventLoop::adopt(int fd, const sockaddr_storage& peer) {
  UniqueFd socket(fd);
  load_.fetch_add(1, std::memory_order_relaxed);
  try {
    std::lock_guard<std::mutex> hold(mailbox_lock_);
    handed_.emplace_back(std::move(socket), peer);
  } catch (const std::bad_alloc&) {
    // Without memory for the note the connection closes unserved.
    load_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  // A connection on its way counts against the budget like one served, so
  // that the loops never accept past it while connections are handed about.
  core_.room.opened();
  wake();
}

void EventLoop::take_handed(std::vector<std::pair<UniqueFd, sockaddr_storage>>& handed) {
  for (auto& [socket, peer] : handed) {
    load_.fetch_sub(1, std::memory_order_relaxed);
    // From here the connection counts as its own, or closes.
    core_.room.closed();
    // A loop that stops serves no new connection.
    if (stopping_) continue;
    Connection* c = add_connection(socket.release(), peer);
    if (c != nullptr && core_.room.due(RoomPolicy::Reason::new_connection)) shedding_.shed_for_new(*c);
  }
  handed.clear();
}

void EventLoop::on_wake() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(wake_fd_.get(), &count, sizeof count);
  if (core_.stopping.load() && !stopping_) start_stopping();
  take_mailbox();
  close_heads_to_shed();
}

// Lets go the fibers that other threads released, and passes on the
// ones of other loops that waited for this loop's closes. Those are taken
// before the shed requests are done, so that each one's request is among
// them.
void EventLoop::take_mailbox() {
  std::vector<Parked*> woken;
  std::vector<Parked*> forwarded;
  std::vector<std::pair<UniqueFd, sockaddr_storage>> handed;
  {
    std::lock_guard<std::mutex> hold(mailbox_lock_);
    woken.swap(mailbox_);
    forwarded.swap(after_sheds_);
    handed.swap(handed_);
  }
  take_handed(handed);
  shedding_.take_shed_requests();
  for (Parked* p : forwarded) p->home->unpark(*p);
  for (Parked* p : woken) {
    p->woken = true;
    static_cast<Connection*>(p->fiber)->unparked();
  }
}

ShedOrder& EventLoop::order() noexcept { return core_.room.order(index_); }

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
  sleepers_.emplace(Clock::now() + time, &p);
  arm_timer();
  running_->park(p);
}

// Closes the stalled heads of this loop that another loop chose to close.
void EventLoop::close_heads_to_shed() {
  for (HeadCharge* c : core_.heads.take_heads_to_shed(index_)) c->owner->close_stalled_head();
}

void EventLoop::start_stopping() {
  stopping_ = true;
  if (!accept_paused_) unwatch_listener();
  accept_paused_ = false;
  // No loop accepts any more once the last one is here: the socket closes,
  // so that new clients are refused rather than left waiting.
  if (core_.unwatched.fetch_add(1) + 1 == core_.loops.size()) core_.listener.close();
  // Stopping may retire connections: walk a copy.
  std::vector<Connection*> all(connections_.begin(), connections_.end());
  for (Connection* c : all) c->stop();
  drain_stalled();
}

// A stop is not held up by what would never end in time: requests still
// waiting for a tool slot get their 503 without a run, and requests whose
// peer has made no progress for a while are cut. Then again every
// drain_check_every while any connection is left.
void EventLoop::drain_stalled() {
  while (core_.queued.refuse_newest(QueuedRequests::Why::stopping)) {
  }
  const std::int64_t at = ShedOrder::now();
  std::vector<Connection*> all(connections_.begin(), connections_.end());
  for (Connection* c : all) c->cut_if_stalled(at);
  drain_check_ = connections_.empty() ? Clock::time_point::max() : Clock::now() + drain_check_every;
  arm_timer();
}

void EventLoop::on_timer() {
  std::uint64_t expirations = 0;
  [[maybe_unused]] ssize_t n = ::read(timer_fd_.get(), &expirations, sizeof expirations);
  const Clock::time_point now = Clock::now();
  while (!lingering_.empty() && lingering_.front()->membership().linger_deadline <= now) {
    Connection* c = lingering_.front();
    c->stop();
  }
  while (!sleepers_.empty() && sleepers_.begin()->first <= now) {
    Parked* p = sleepers_.begin()->second;
    sleepers_.erase(sleepers_.begin());
    p->woken = true;
    static_cast<Connection*>(p->fiber)->unparked();
  }
  if (now >= grace_end_) cut_and_exit();
  if (now >= drain_check_) drain_stalled();
  if (accept_paused_ && !stopping_ && now >= accept_resume_) {
    accept_paused_ = false;
    watch_listener();
  }
  arm_timer();
}

// A stop signal: the first one stops the server and lets the requests in
// progress end; a second one cuts them.
void EventLoop::on_signal() {
  signalfd_siginfo info{};
  bool got = false;
  while (::read(core_.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (grace_end_ != Clock::time_point::max()) cut_and_exit();
    got = true;
    grace_end_ = Clock::now() + shutdown_grace;
  }
  if (!got) return;
  arm_timer();
  stop_waiting_for_a_gone_log_reader(core_);
  core_.request_stop({});
}

void EventLoop::cut_and_exit() {
  const std::size_t cut = core_.in_progress.load();
  console::stamped_error("shutdown: cut " + std::to_string(cut) + (cut == 1 ? " request" : " requests") +
                         " in progress");
  std::_Exit(1);
}

// Sets the timer to the earliest deadline: the oldest lingering connection's,
// the end of the accept back-off or of a fiber's sleep. Without either it stays disarmed, so an
// idle loop is never woken.
void EventLoop::arm_timer() {
  Clock::time_point next = Clock::time_point::max();
  if (!lingering_.empty()) next = lingering_.front()->membership().linger_deadline;
  if (accept_paused_ && accept_resume_ < next) next = accept_resume_;
  if (grace_end_ < next) next = grace_end_;
  if (drain_check_ < next) next = drain_check_;
  if (!sleepers_.empty() && sleepers_.begin()->first < next) next = sleepers_.begin()->first;
  itimerspec when{};
  if (next != Clock::time_point::max()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    // Zero would disarm the timer; a deadline already passed fires at once.
    if (ns <= 0) ns = 1;
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  ::timerfd_settime(timer_fd_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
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
  // a fiber of the loop waits for a tool, the loop sleeps at once and
  // leaves the CPU to the tool.
  if (worked && waiting_ == 0) {
    const auto until = std::chrono::steady_clock::now() + awake_after_work;
    do {
      const int n = ::epoll_wait(epoll_fd_.get(), events, batch_size, 0);
      if (n != 0 || console_caught_up(false)) return n;
      // Another thread that waits for this CPU (a kernel worker, the
      // console's writer) runs first, instead of waiting for the end of
      // the loop's time slice while the loop finds nothing.
      ::sched_yield();
    } while (std::chrono::steady_clock::now() < until);
  }
  // Answers whose lines another thread is writing are looked for while the
  // loop is awake; before it sleeps, the console is asked to wake it for them.
  if (console_caught_up(true)) return 0;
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
