// The harness itself: each test process has a network of its own where it
// may, and a taken port is put down to the process that holds it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "e2e/private_network.hpp"
#include "e2e/service.hpp"

namespace e2e {
namespace {

// A socket listening on 127.0.0.1 at a port the kernel picks.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd_, 8) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::string network_of(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}

// Whether this process may make network namespaces, tried in a child so the
// process itself stays where it is.
bool may_unshare_network() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Harness, PortHolderNamesTheListeningProcessOnce) {
  std::string self = "pid " + std::to_string(::getpid()) + " (";
  std::uint16_t port = 0;
  {
    Listener listener;
    ASSERT_NE(listener.port(), 0);
    port = listener.port();
    // A connection accepted on the port shares its number but does not listen.
    test_support::RawClient client(port);
    ASSERT_TRUE(client.connected());
    std::string holder = port_holder(port);
    EXPECT_EQ(holder.rfind(self, 0), 0u) << holder;
    EXPECT_NE(holder.find("e2e_tests"), std::string::npos) << holder;
    EXPECT_EQ(holder.find(", "), std::string::npos) << "named more than once: " << holder;
    EXPECT_EQ(holder.back(), ')') << holder;
  }
  EXPECT_EQ(port_holder(port), "");
}

TEST(Harness, EachTestProcessHasANetworkOfItsOwnWithLoopbackUp) {
  if (!may_unshare_network()) GTEST_SKIP() << "this user may not make network namespaces";
  std::string own = network_of(::getpid());
  ASSERT_NE(own, "");
  EXPECT_NE(own, network_of(::getppid())) << "the test process shares its parent's network";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &request), 0);
  ::close(fd);
  EXPECT_TRUE(request.ifr_flags & IFF_UP);
  // And so port 3000 is free here, whatever the host serves on it.
  EXPECT_EQ(port_holder(Service::port), "");
}

}  // namespace
}  // namespace e2e
