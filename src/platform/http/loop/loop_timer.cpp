#include "platform/http/loop/loop_timer.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/http/loop/connection.hpp"
#include "platform/http/loop/event_loop.hpp"

namespace platform::http {

namespace {

// How long a closing connection keeps reading what the peer still sends.
constexpr std::chrono::milliseconds linger_time{500};

}  // namespace

LoopTimer::LoopTimer(EventLoop& loop)
    : loop_(loop), fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (fd_.get() < 0) throw std::system_error(errno, std::system_category(), "timerfd_create");
}

void LoopTimer::linger(Connection& c) {
  EventLoop::Membership& m = c.membership();
  m.linger_deadline = Clock::now() + linger_time;
  m.linger_place = lingering_.insert(lingering_.end(), &c);
  m.in_linger = true;
  if (lingering_.size() == 1) arm();
}

void LoopTimer::forget(Connection& c) noexcept {
  EventLoop::Membership& m = c.membership();
  if (!m.in_linger) return;
  lingering_.erase(m.linger_place);
  m.in_linger = false;
}

void LoopTimer::wake_at(Clock::time_point until, Parked& p) {
  sleepers_.emplace(until, &p);
  arm();
}

void LoopTimer::on_fired() {
  std::uint64_t expirations = 0;
  [[maybe_unused]] ssize_t n = ::read(fd_.get(), &expirations, sizeof expirations);
  const Clock::time_point now = Clock::now();
  while (!lingering_.empty() && lingering_.front()->membership().linger_deadline <= now) {
    lingering_.front()->stop();
  }
  while (!sleepers_.empty() && sleepers_.begin()->first <= now) {
    Parked* p = sleepers_.begin()->second;
    sleepers_.erase(sleepers_.begin());
    p->woken = true;
    static_cast<Connection*>(p->fiber)->unparked();
  }
  loop_.stop_.on_time(now);
  loop_.accept_.on_time(now);
  arm();
}

void LoopTimer::arm() noexcept {
  Clock::time_point next = std::min(loop_.accept_.resume_at(), loop_.stop_.next_deadline());
  if (!lingering_.empty()) next = std::min(next, lingering_.front()->membership().linger_deadline);
  if (!sleepers_.empty()) next = std::min(next, sleepers_.begin()->first);
  itimerspec when{};
  if (next != Clock::time_point::max()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    // Zero would disarm the timer; a deadline already passed fires at once.
    if (ns <= 0) ns = 1;
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  ::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace platform::http
