#include "e2e/private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace e2e {

namespace {

std::string errno_text(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// Sets IFF_UP on the loopback interface of the caller's network.
std::string bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_text("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    why = errno_text("ioctl SIOCGIFFLAGS lo");
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) why = errno_text("ioctl SIOCSIFFLAGS lo");
  }
  ::close(fd);
  return why;
}

// The TCP port at the end of an address of the tables, "0100007F:0BB8".
std::uint16_t port_of(const std::string& address, std::size_t colon) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

// The command line of a process with its arguments parted by blanks.
std::string command_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// The processes holding a descriptor for the socket with this inode, where
// the caller may read their descriptor tables.
std::set<std::string> holders_of(const std::string& inode) {
  const std::string link = "socket:[" + inode + "]";
  std::set<std::string> pids;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile, or one of another user, is skipped.
    std::error_code fd_ec;
    std::filesystem::directory_iterator fds(process.path() / "fd", fd_ec);
    if (fd_ec) continue;
    for (const auto& fd : fds) {
      std::error_code read_ec;
      if (std::filesystem::read_symlink(fd.path(), read_ec).string() == link) {
        pids.insert(pid);
        break;
      }
    }
  }
  return pids;
}

}  // namespace

std::vector<TcpSocket> tcp_sockets() {
  constexpr const char* listen_state = "0A";
  std::vector<TcpSocket> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line names the columns.
    std::getline(in, line);
    while (std::getline(in, line)) {
      // Each line reads: slot local remote state queues timer retransmits uid
      // timeout inode, with the queues as "transmit:receive" in hex.
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::size_t local_colon = local.rfind(':');
      const std::size_t remote_colon = remote.rfind(':');
      const std::size_t queues_colon = queues.find(':');
      if (local_colon == std::string::npos || remote_colon == std::string::npos || queues_colon == std::string::npos) {
        continue;
      }
      TcpSocket row;
      row.local_port = port_of(local, local_colon);
      row.remote_port = port_of(remote, remote_colon);
      row.listening = state == listen_state;
      row.receive_queue = std::stoul(queues.substr(queues_colon + 1), nullptr, 16);
      row.uid = uid;
      row.inode = inode;
      found.push_back(std::move(row));
    }
  }
  return found;
}

PrivateNetwork enter_private_network() {
  PrivateNetwork result;
  if (::unshare(CLONE_NEWNET) != 0) {
    result.why = errno_text("unshare(CLONE_NEWNET)");
    return result;
  }
  // A new network starts with its loopback down, so nothing could connect.
  result.why = bring_loopback_up();
  result.entered = result.why.empty();
  result.broken = !result.entered;
  return result;
}

std::string port_holder(std::uint16_t port) {
  std::vector<std::string> names;
  for (const auto& socket : tcp_sockets()) {
    if (!socket.listening || socket.local_port != port) continue;
    std::set<std::string> pids = holders_of(socket.inode);
    if (pids.empty()) {
      names.push_back("a process of uid " + socket.uid +
                      " this user may not see (ss -ltnp 'sport = :" + std::to_string(port) + "' as root names it)");
    }
    for (const auto& pid : pids) {
      std::string name = "pid " + pid + " (" + command_of(pid) + ")";
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

}  // namespace e2e
