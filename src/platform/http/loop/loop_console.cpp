#include "platform/http/loop/loop_console.hpp"

#include <algorithm>

#include "platform/http/loop/connection.hpp"
#include "platform/http/loop/event_loop.hpp"

namespace platform::http {

void LoopConsole::open() {
  batch_.emplace([](void* loop) noexcept { static_cast<EventLoop*>(loop)->wake(); }, &loop_);
}

void LoopConsole::close() noexcept {
  batch_.reset();
  asked_.clear();
  handed_.clear();
}

void LoopConsole::ask() noexcept { asked_.push_back(loop_.running()); }

bool LoopConsole::answer() {
  if (!batch_->flush()) return false;
  for (Connection* c : asked_) handed_.emplace_back(batch_->handed_end(), c);
  asked_.clear();
  bool answered = false;
  while (caught_up(false)) {
    Connection* c = handed_.front().second;
    handed_.pop_front();
    if (c->waits_for_console()) loop_.schedule(*c);
    answered = true;
  }
  return answered;
}

bool LoopConsole::caught_up(bool tell) { return !handed_.empty() && batch_->written(handed_.front().first, tell); }

void LoopConsole::forget_retired() noexcept {
  std::erase_if(asked_, [](Connection* c) { return c->membership().retired; });
  std::erase_if(handed_, [](const auto& h) { return h.second->membership().retired; });
}

}  // namespace platform::http
