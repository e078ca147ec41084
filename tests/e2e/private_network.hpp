#pragma once

#include <cstdint>
#include <string>

namespace e2e {

// What became of the move into a network namespace of the process's own.
struct PrivateNetwork {
  bool entered = false;  // the process now has a network of its own
  bool broken = false;   // it has one, but its loopback could not be brought up
  std::string why;       // why not, or what broke; empty when entered
};

// Moves the calling thread, and every thread and child it starts from now on,
// into a new network namespace whose only interface, the loopback, is up. So
// port 3000 there is free whatever the host runs, and test processes in
// namespaces of their own can each serve on it at the same time. Call it
// from main before any other thread starts. Needs CAP_SYS_ADMIN (root);
// without it the process stays on the host's network and why says so.
PrivateNetwork enter_private_network();

// Who listens on TCP port in the caller's network, as the kernel's socket
// tables and the processes' descriptors tell it: "pid 1234 (build/container-api)"
// for each holder, joined by ", "; a socket whose process the caller may not
// see is named by its owner's uid. Empty when nothing listens there.
std::string port_holder(std::uint16_t port);

}  // namespace e2e
