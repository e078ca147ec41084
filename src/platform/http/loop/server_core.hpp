#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/loop/listener.hpp"
#include "platform/http/response_writer.hpp"
#include "platform/http/shedding/head_ledger.hpp"
#include "platform/http/queued_requests.hpp"
#include "platform/http/shedding/budget_policy.hpp"

namespace platform::http {

class EventLoop;

// What the event loops of one server share: the handler, which they call at
// the same time, the listening socket, and the stop flag.
struct ServerCore {
  Handler handler;
  Listener listener;
  std::atomic<bool> stopping{false};
  // Requests being served on every loop.
  std::atomic<std::size_t> in_progress{0};
  // Loops that have stopped watching the listening socket; the last one
  // closes it.
  std::atomic<std::size_t> unwatched{0};
  // What closes, and when, to keep descriptors for the requests in progress.
  BudgetPolicy budget;
  // The requests queued before they start, that shedding and a stop may turn
  // away.
  QueuedRequests queued;
  // A signalfd for the stop signals, read by the first loop, or -1.
  int signal_fd = -1;
  // The memory of the heads that have arrived in part, on every loop; it
  // outlives the loops' connections.
  HeadLedger heads;

  // Guards what follows; serve() and stop() meet here.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::unique_ptr<EventLoop>> loops;
  bool serving = false;
  std::string error;  // why serving ended, empty after stop()

  // Asks every loop to stop, with the reason when accepting failed for good.
  void request_stop(const std::string& reason);
};

}  // namespace platform::http
