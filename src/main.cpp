// container-api: manages the containers of this host over HTTP on port 3000,
// or on the sockets a service manager passed to it.

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/signalfd.h>

#include <csignal>
#include <cstddef>
#include <string>
#include <utility>

#include "platform/base/console.hpp"
#include "platform/http/loop/inherited_sockets.hpp"
#include "platform/http/queued_requests.hpp"
#include "platform/http/server.hpp"
#include "platform/process/process_runner.hpp"
#include "platform/process/run_slots.hpp"
#include "router/route.hpp"

namespace {

// Every connection holds a descriptor; the soft limit goes as high as the
// hard one allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The signals that stop the service.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// The requests waiting for a tool slot, as the server sees them: it may turn
// the newest away when it needs descriptors, and all of them when it stops.
platform::http::QueuedRequests tool_slot_waiters() {
  using Why = platform::http::QueuedRequests::Why;
  platform::http::QueuedRequests waiters;
  waiters.count = [](void*) noexcept { return platform::tool_run_slots().waiting(); };
  waiters.refuse = [](void*, Why why) noexcept {
    using Turn = platform::RunSlots::Turn;
    return platform::tool_run_slots().refuse_newest(why == Why::stopping ? Turn::stopping : Turn::refused);
  };
  return waiters;
}

}  // namespace

int main() {
  // Sockets that a service manager opened for the service (a systemd socket
  // unit) are served in place of port 3000. Taken first, while this is the
  // only thread: taking them removes their variables from the environment.
  platform::http::InheritedSockets inherited = platform::http::take_inherited_sockets();
  // A peer that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  // Blocks of 256 KiB and more (a long listing's buffers) are mapped on
  // their own and unmapped when freed, so that their memory goes back to the
  // system at once rather than stay in the heap of the loop that used them.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // The stop signals reach only the server's signal descriptor: blocked
  // here before any thread starts, they stay blocked in every thread;
  // children start with an empty mask.
  const sigset_t stops = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  const int signal_fd = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);

  // The names a browser may reach the service by are looked up once, here,
  // so that no request waits for the resolver.
  // The descriptors kept for the requests in progress count every tool run
  // that may go on at once.
  platform::http::ServerOptions options;
  options.reserved_descriptors = platform::tool_run_slots().limit() * platform::descriptors_per_run;
  options.queued = tool_slot_waiters();
  platform::http::HttpServer server(router::NewRouter(router::look_up_own_host_names()), options);
  std::string error = inherited.error;
  if (error.empty()) {
    error = inherited.sockets.empty() ? server.listen(3000) : server.listen_on(std::move(inherited.sockets));
  }
  if (error.empty()) {
    if (signal_fd >= 0) server.stop_on_signals(signal_fd);
    error = server.serve();
  }
  // Serving ends cleanly only after a stop signal, once every request has
  // ended. The log still queued goes out first, as far as its readers take
  // it.
  if (!error.empty()) platform::console::stamped_error(error);
  platform::console::finish();
  return error.empty() ? 0 : 1;
}
