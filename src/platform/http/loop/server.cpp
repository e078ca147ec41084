#include "platform/http/server.hpp"

#include <sched.h>

#include <exception>
#include <thread>

#include "platform/http/loop/descriptor_budget.hpp"
#include "platform/http/loop/event_loop.hpp"
#include "platform/http/loop/server_core.hpp"

namespace platform {

namespace {

// One loop per CPU that this process may run on.
unsigned loops_for_this_process() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace

namespace http {

void ServerCore::request_stop(const std::string& reason) {
  std::lock_guard<std::mutex> hold(lock);
  if (!stopping.load() && error.empty()) error = reason;
  stopping.store(true);
  for (const std::unique_ptr<EventLoop>& loop : loops) loop->wake();
}

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : core_(std::make_unique<http::ServerCore>()), options_(options) {
  core_->handler = std::move(handler);
  core_->queued = options.queued;
}

HttpServer::HttpServer(Handler handler, unsigned loops) : HttpServer(std::move(handler), ServerOptions{loops, 0, {}}) {}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::listen(std::uint16_t port) { return open(port, false); }

std::string HttpServer::listen_loopback(std::uint16_t port) { return open(port, true); }

std::string HttpServer::listen_on(std::vector<UniqueFd> sockets) {
  std::string error = core_->listener.adopt(std::move(sockets));
  if (!error.empty()) return error;
  return make_loops("listen");
}

std::string HttpServer::open(std::uint16_t port, bool loopback_only) {
  std::string error = core_->listener.open(port, loopback_only);
  if (!error.empty()) return error;
  return make_loops("listen tcp :" + std::to_string(port));
}

std::string HttpServer::make_loops(const std::string& label) {
  http::ServerCore& core = *core_;
  // The loops are made here, so that serving needs no new descriptor of its
  // own before the first connection.
  const unsigned count = options_.loops != 0 ? options_.loops : loops_for_this_process();
  std::lock_guard<std::mutex> hold(core.lock);
  if (core.serving) return label + ": already serving";
  core.loops.clear();
  try {
    for (unsigned i = 0; i < count; ++i) core.loops.push_back(std::make_unique<http::EventLoop>(core, i));
  } catch (const std::exception& e) {
    core.loops.clear();
    return label + ": " + e.what();
  }
  core.heads.configure(http::head_budget(), core.loops.size());
  // Counted once every descriptor of the server itself is open.
  // The reserve is what the requests in progress can need at once: what the
  // options reserve, and one for each loop.
  const QueuedRequests queued = core.queued;
  core.budget.configure(core.loops.size(), http::connection_budget(core.loops.size(), options_.reserved_descriptors),
                        [queued] { return queued.waiting(); });
  return {};
}

std::uint16_t HttpServer::port() const { return core_->listener.port(); }

std::string HttpServer::serve() {
  http::ServerCore& core = *core_;
  if (core.listener.fd() < 0) return "accept tcp: not listening";
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> hold(core.lock);
    if (core.stopping.load() || core.serving || core.loops.empty()) return {};
    count = core.loops.size();
    core.serving = true;
  }
  std::vector<std::thread> threads;
  threads.reserve(count - 1);
  for (std::size_t i = 1; i < count; ++i) {
    http::EventLoop* loop = core.loops[i].get();
    try {
      threads.emplace_back([loop] { loop->run(); });
    } catch (const std::system_error& e) {
      core.request_stop(std::string("serve: ") + e.what());
      break;
    }
  }
  core.loops[0]->run();
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> hold(core.lock);
  core.loops.clear();
  core.serving = false;
  core.changed.notify_all();
  return core.error;
}

void HttpServer::shutdown() noexcept {
  http::ServerCore& core = *core_;
  std::lock_guard<std::mutex> hold(core.lock);
  core.stopping.store(true);
  for (const std::unique_ptr<http::EventLoop>& loop : core.loops) loop->wake();
}

void HttpServer::stop_on_signals(int signal_fd) noexcept { core_->signal_fd = signal_fd; }

std::size_t HttpServer::requests_in_progress() const noexcept {
  return core_->in_progress.load(std::memory_order_relaxed);
}

void HttpServer::stop() {
  http::ServerCore& core = *core_;
  std::unique_lock<std::mutex> hold(core.lock);
  core.stopping.store(true);
  for (const std::unique_ptr<http::EventLoop>& loop : core.loops) loop->wake();
  core.changed.wait(hold, [&] { return !core.serving; });
}

}  // namespace http

}  // namespace platform
