// container-api: manages the containers of this host over HTTP on port 3000.

#include <sys/resource.h>

#include <csignal>

#include "platform/console.hpp"
#include "platform/http/server.hpp"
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

}  // namespace

int main() {
  // A peer that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  platform::HttpServer server(router::NewRouter());
  std::string error = server.listen(3000);
  if (error.empty()) error = server.serve();
  // Serving only ends when listening fails; say why and report failure.
  platform::console::stamped_error(error);
  return 1;
}
