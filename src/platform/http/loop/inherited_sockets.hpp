#pragma once

#include <string>
#include <vector>

#include "platform/base/unique_fd.hpp"

namespace platform::http {

// Listening sockets that a service manager opened and passed to this
// process, as systemd's socket units do: descriptors 3, 4, ... counted by
// LISTEN_FDS, for the process whose id is LISTEN_PID.
struct InheritedSockets {
  std::vector<UniqueFd> sockets;  // none when nothing was passed to this process
  std::string error;              // why the passed descriptors cannot be served
};

// Takes the sockets passed to this process. LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES are removed from the environment whatever they hold, so
// that no child takes them for its own. Each socket taken is made
// close-on-exec and non-blocking. A descriptor that is not a listening
// stream socket of TCP or of a Unix socket, or a LISTEN_FDS that is no
// count, is an error; with LISTEN_PID naming another process, or missing,
// nothing is taken. Call before any thread starts: it changes the
// environment.
InheritedSockets take_inherited_sockets();

}  // namespace platform::http
