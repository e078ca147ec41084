// container-api: manages the containers of this host over HTTP on port 3000.

#include <csignal>

#include "platform/console.hpp"
#include "platform/http_server.hpp"
#include "router/route.hpp"

int main() {
  // A peer that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  platform::HttpServer server(router::NewRouter());
  std::string error = server.listen(3000);
  if (error.empty()) error = server.serve();
  // Serving only ends when listening fails; say why and report failure.
  platform::console::stamped_error(error);
  return 1;
}
