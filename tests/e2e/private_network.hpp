#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// One TCP socket of the caller's network, as the kernel's tables in
// /proc/net/tcp and /proc/net/tcp6 list it.
struct TcpSocket {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  bool listening = false;
  // The bytes received that its process has not read yet; for a listening
  // socket, the connections in its backlog waiting to be accepted.
  std::size_t receive_queue = 0;
  std::string uid;    // of the socket's owner
  std::string inode;  // names the socket in its holders' descriptor links
};

// Every TCP socket, IPv4 and IPv6, of the caller's network.
std::vector<TcpSocket> tcp_sockets();

// Who listens on TCP port in the caller's network, as the kernel's socket
// tables and the processes' descriptors tell it: "pid 1234 (build/container-api)"
// for each holder, joined by ", "; a socket whose process the caller may not
// see is named by its owner's uid. Empty when nothing listens there.
std::string port_holder(std::uint16_t port);

}  // namespace e2e
