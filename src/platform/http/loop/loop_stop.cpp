#include "platform/http/loop/loop_stop.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/console.hpp"
#include "platform/http/loop/connection.hpp"
#include "platform/http/loop/event_loop.hpp"
#include "platform/http/loop/server_core.hpp"
#include "platform/http/loop/stop_for_log.hpp"
#include "platform/http/queued_requests.hpp"

namespace platform::http {

namespace {

// How long the requests in progress may take to end after a stop signal.
constexpr std::chrono::seconds shutdown_grace{30};
// How often a stopping loop looks for peers that hold it up.
constexpr std::chrono::seconds drain_check_every{1};

}  // namespace

void LoopStop::start() {
  started_ = true;
  loop_.accept_.stop();
  // Stopping may retire connections: walk a copy.
  std::vector<Connection*> all(loop_.connections_.begin(), loop_.connections_.end());
  for (Connection* c : all) c->stop();
  drain_stalled();
}

// A stop is not held up by what would never end in time: requests still
// waiting for a tool slot get their 503 without a run, and requests whose
// peer has made no progress for a while are cut. Then again every
// drain_check_every while any connection is left.
void LoopStop::drain_stalled() {
  while (loop_.core().queued.refuse_newest(QueuedRequests::Why::stopping)) {
  }
  const std::int64_t at = ShedOrder::now();
  std::vector<Connection*> all(loop_.connections_.begin(), loop_.connections_.end());
  for (Connection* c : all) c->cut_if_stalled(at);
  drain_check_ = loop_.connections_.empty() ? Clock::time_point::max() : Clock::now() + drain_check_every;
  loop_.timer_.arm();
}

// The first signal stops the server and lets the requests in progress end;
// a second one cuts them.
void LoopStop::on_signal() {
  signalfd_siginfo info{};
  bool got = false;
  while (::read(core_.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (grace_end_ != Clock::time_point::max()) cut_and_exit();
    got = true;
    grace_end_ = Clock::now() + shutdown_grace;
  }
  if (!got) return;
  loop_.timer_.arm();
  stop_waiting_for_a_gone_log_reader(core_);
  core_.request_stop({});
}

LoopStop::Clock::time_point LoopStop::next_deadline() const noexcept { return std::min(grace_end_, drain_check_); }

void LoopStop::on_time(Clock::time_point now) {
  if (now >= grace_end_) cut_and_exit();
  if (now >= drain_check_) drain_stalled();
}

void LoopStop::cut_and_exit() {
  const std::size_t cut = core_.in_progress.load();
  console::stamped_error("shutdown: cut " + std::to_string(cut) + (cut == 1 ? " request" : " requests") +
                         " in progress");
  std::_Exit(1);
}

}  // namespace platform::http
