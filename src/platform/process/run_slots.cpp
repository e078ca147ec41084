#include "platform/process/run_slots.hpp"

#include <sched.h>

#include <algorithm>

namespace platform {

RunSlots::Turn RunSlots::acquire(int client_fd) {
  std::unique_lock<std::mutex> hold(lock_);
  if (running_ < limit_ && queue_.empty()) {
    ++running_;
    return Turn::granted;
  }
  if (queue_.size() >= waiting_limit_) return Turn::full;
  Waiter me;
  me.parked.hangup_fd = client_fd;
  prepare_park(me.parked);
  queue_.push_back(&me);
  hold.unlock();
  park(me.parked);
  hold.lock();
  if (!me.granted && !me.refused) {
    // Only the client leaving ends a wait that nobody ended: the waiter leaves.
    queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
    return Turn::gone;
  }
  if (!me.parked.hung_up) return me.granted ? Turn::granted : me.refusal;
  // The slot or the refusal came as the client left: the note of it is on
  // its way and must arrive before the waiter's record goes.
  hold.unlock();
  me.parked.hangup_fd = -1;
  park(me.parked);
  hold.lock();
  // The run has not started: a slot goes on to the next waiter.
  if (me.granted) pass_on();
  return Turn::gone;
}

void RunSlots::release() noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  pass_on();
}

void RunSlots::pass_on() noexcept {
  if (queue_.empty()) {
    --running_;
    return;
  }
  // The slot passes to the longest waiter as it is.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  unpark(next->parked);
}

bool RunSlots::refuse_newest(Turn why) noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  if (queue_.empty()) return false;
  Waiter* last = queue_.back();
  queue_.pop_back();
  last->refused = true;
  last->refusal = why;
  last->parked.turned_away = true;
  unpark(last->parked);
  return true;
}

std::size_t RunSlots::waiting() noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  return queue_.size();
}

namespace {

int own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

}  // namespace

RunSlots& tool_run_slots() {
  static RunSlots slots(RunSlots::slots_for(own_cpus()));
  return slots;
}

}  // namespace platform
