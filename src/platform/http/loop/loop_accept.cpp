#include "platform/http/loop/loop_accept.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "platform/http/loop/connection.hpp"
#include "platform/http/loop/event_loop.hpp"
#include "platform/http/loop/loop_choice.hpp"
#include "platform/http/loop/server_core.hpp"

namespace platform::http {

namespace {

// Connections accepted per readiness of the listening socket: one, so that
// the kernel wakes the other loops for the next ones and the connections of
// a burst spread over the loops.
constexpr int accepts_per_event = 1;
// How long accepting waits for the shed closes under way.
constexpr std::chrono::milliseconds shed_wait{1};
// How long accepting waits when nothing may be shed yet: a peer that stalls
// may be shed once it has stalled for a while, and a request may end.
constexpr std::chrono::milliseconds budget_wait{100};

}  // namespace

LoopAccept::LoopAccept(EventLoop& loop, ServerCore& core, int epoll_fd, EventTarget& target)
    : loop_(loop), core_(core), epoll_fd_(epoll_fd), target_(target) {
  watch_listener();
}

// Every loop watches the listening sockets; the kernel wakes only one of
// those waiting for each new connection.
void LoopAccept::watch_listener() {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &target_;
  for (std::size_t i = 0; i < core_.listener.count(); ++i) {
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, core_.listener.fd(i), &ev) != 0) {
      throw std::system_error(errno, std::system_category(), "epoll_ctl");
    }
  }
}

void LoopAccept::unwatch_listener() {
  for (std::size_t i = 0; i < core_.listener.count(); ++i) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, core_.listener.fd(i), nullptr);
  }
}

void LoopAccept::on_ready() {
  // The batch that brought the stop may still hold the socket's readiness;
  // once this loop has given the socket up another may close it at any time.
  if (loop_.stopping()) return;
  bool shed_tried = false;
  for (int i = 0; i < accepts_per_event; ++i) {
    // Too many shed closes are still under way: new connections
    // wait in the backlog until those are done.
    if (!core_.budget.may_accept()) {
      pause(Clock::now() + shed_wait);
      return;
    }
    // At the budget with nothing that may give way yet (every answer's peer
    // took bytes a moment ago, every body comes fast enough), a new client
    // waits in the backlog rather than being let in only to be closed.
    if (core_.budget.over_budget() + 1 > 0 &&
        core_.budget.choose(loop_.index(), nullptr).victim == BudgetPolicy::none) {
      wait_for_budget();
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
        if (loop_.shedding_.shed_for_accept()) {
          --i;
          continue;
        }
      }
      if (Listener::temporary(error)) {
        // Every loop leaves the socket alone until the shared wait is over.
        pause(core_.listener.failed(error));
      } else {
        core_.request_stop(core_.listener.failure_text(error));
      }
      return;
    }
    core_.listener.succeeded();
    // While descriptors are to spare a new connection may go to the loop
    // that serves the fewest; near the budget it stays where shedding
    // frees a descriptor for it.
    EventLoop& chosen = core_.budget.over_budget() + 1 <= 0 ? chosen_loop() : loop_;
    if (&chosen != &loop_) {
      chosen.accept_.adopt(fd, peer);
      continue;
    }
    Connection* c = add_connection(fd, peer);
    if (c != nullptr && core_.budget.due(BudgetPolicy::Reason::new_connection)) loop_.shedding_.shed_for_new(*c);
  }
}

void LoopAccept::wait_for_budget() {
  if (!paused_ && !loop_.stopping()) pause(Clock::now() + budget_wait);
}

void LoopAccept::pause(Clock::time_point until) {
  resume_ = until;
  unwatch_listener();
  paused_ = true;
  loop_.timer_.arm();
}

LoopAccept::Clock::time_point LoopAccept::resume_at() const noexcept {
  return paused_ ? resume_ : Clock::time_point::max();
}

void LoopAccept::on_time(Clock::time_point now) {
  if (paused_ && !loop_.stopping() && now >= resume_) {
    paused_ = false;
    watch_listener();
  }
}

void LoopAccept::stop() {
  if (!paused_) unwatch_listener();
  paused_ = false;
  // No loop accepts any more once the last one is here.
  if (core_.unwatched.fetch_add(1) + 1 == core_.loops.size()) core_.listener.close();
}

Connection* LoopAccept::add_connection(int fd, const sockaddr_storage& peer) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The socket is the connection's once it is made, and closes here if not.
  UniqueFd socket(fd);
  Connection* c = nullptr;
  try {
    c = new Connection(loop_, fd, format_peer(peer));
    socket.release();
  } catch (const std::bad_alloc&) {
    // Without memory for it the connection cannot be served.
    delete c;
    return nullptr;
  }
  if (!loop_.enter(*c)) {
    delete c;
    return nullptr;
  }
  load_.fetch_add(1, std::memory_order_relaxed);
  return c;
}

EventLoop& LoopAccept::chosen_loop() {
  const auto& loops = core_.loops;
  if (loops.size() < 2) return loop_;
  loads_.resize(loops.size());
  for (std::size_t i = 0; i < loops.size(); ++i) loads_[i] = loops[i]->accept_.load();
  // The new connection counts for the loop that accepted it.
  const std::size_t index = loop_.index();
  if (index < loads_.size()) ++loads_[index];
  const std::size_t chosen = choose_loop(loads_, index);
  return chosen < loops.size() ? *loops[chosen] : loop_;
}

void LoopAccept::adopt(int fd, const sockaddr_storage& peer) {
  UniqueFd socket(fd);
  load_.fetch_add(1, std::memory_order_relaxed);
  try {
    std::lock_guard<std::mutex> hold(handed_lock_);
    handed_.emplace_back(std::move(socket), peer);
  } catch (const std::bad_alloc&) {
    // Without memory for the note the connection closes unserved.
    load_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  // A connection on its way counts against the budget like one served, so
  // that the loops never accept past it while connections are handed about.
  core_.budget.opened();
  loop_.wake();
}

void LoopAccept::take_handed() {
  std::vector<std::pair<UniqueFd, sockaddr_storage>> handed;
  {
    std::lock_guard<std::mutex> hold(handed_lock_);
    handed.swap(handed_);
  }
  for (auto& [socket, peer] : handed) {
    load_.fetch_sub(1, std::memory_order_relaxed);
    // From here the connection counts as its own, or closes.
    core_.budget.closed();
    // A loop that stops serves no new connection.
    if (loop_.stopping()) continue;
    Connection* c = add_connection(socket.release(), peer);
    if (c != nullptr && core_.budget.due(BudgetPolicy::Reason::new_connection)) loop_.shedding_.shed_for_new(*c);
  }
}

}  // namespace platform::http
