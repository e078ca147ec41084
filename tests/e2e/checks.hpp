#pragma once

// What the end-to-end tests check alike: the service's stamped diagnostic
// lines, and how much of what a client sent the service has read.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/private_network.hpp"
#include "e2e/service.hpp"
#include "fuzz/wire_check.hpp"
#include "support/raw_client.hpp"
#include "support/wait_until.hpp"

namespace e2e {

// The texts of the lines in err that start with the date and time stamp,
// without the stamp.
inline std::vector<std::string> stamped_texts(const std::string& err) {
  static const std::regex stamped_line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, stamped_line)) out.push_back(m[1]);
  }
  return out;
}

// Reads until what c received holds n complete responses, as the
// independent wire reader counts them; false when the time runs out first.
inline bool read_responses_until(test_support::RawClient& c, std::size_t n,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return c.read_until([n](const std::string& bytes) { return wire::read_responses(bytes).complete_count() >= n; },
                      limit);
}

// The port of the client end of a connection.
inline std::uint16_t local_port(int fd) {
  sockaddr_storage addr{};
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// True when the service's end of the connection from client_port holds no
// byte that the service has not read yet, as the kernel's TCP tables say.
inline bool service_has_read_all(std::uint16_t client_port) {
  for (const auto& socket : tcp_sockets()) {
    if (socket.local_port == Service::port && socket.remote_port == client_port) return socket.receive_queue == 0;
  }
  return false;
}

}  // namespace e2e
