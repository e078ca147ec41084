#include "platform/http/loop/stop_for_log.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/base/console.hpp"
#include "platform/http/loop/server_core.hpp"

namespace platform::http {

namespace {

// How long standard output may take nothing, once a stop has begun, before
// its reader counts as gone.
constexpr std::chrono::seconds reader_patience{5};

std::string counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// On the console's writer thread: every request still in progress ends here,
// as the process does.
void give_up(void* core) {
  const std::size_t cut = static_cast<ServerCore*>(core)->in_progress.load();
  console::last_error("shutdown: standard output has taken nothing for " + std::to_string(reader_patience.count()) +
                      " s; cut " + counted(cut, "request", "requests") + " in progress, " +
                      counted(console::lines_unwritten(), "log line", "log lines") + " not written");
  std::_Exit(1);
}

}  // namespace

void stop_waiting_for_a_gone_log_reader(ServerCore& core) {
  console::give_up_when_stalled(reader_patience, &give_up, &core);
}

}  // namespace platform::http
