#include "platform/http/loop/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/server.hpp"
#include "support/test_support.hpp"

namespace {

using platform::UniqueFd;

UniqueFd listening(int family, const sockaddr* addr, socklen_t len) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0));
  EXPECT_EQ(::bind(fd.get(), addr, len), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd.get(), 64), 0) << std::strerror(errno);
  return fd;
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// One request on a new connection to addr, from a client bound to
// client_path first when it is given; the whole answer, read until the close.
std::string exchange(int family, const sockaddr* addr, socklen_t len, const std::string& client_path = "") {
  UniqueFd fd(::socket(family, SOCK_STREAM, 0));
  // A server that never answers fails the test rather than hang it.
  timeval limit{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (!client_path.empty()) {
    sockaddr_un own = unix_address(client_path);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
  }
  if (::connect(fd.get(), addr, len) != 0) return std::string("connect: ") + std::strerror(errno);
  const std::string request = "GET /peer HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::write(fd.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  return answer;
}

std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "no answer: " + answer : answer.substr(at + 4);
}

// Sockets opened elsewhere (as a service manager passes them) are served
// all at once, TCP and Unix alike, and each request sees its peer: an
// address and port over TCP, the client's path or "unix" over a Unix
// socket. Once the server stops, every one of them is closed.
TEST(Listener, ServesEverySocketItWasGiven) {
  test_support::TempDir dir;
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<UniqueFd> sockets;
  sockets.push_back(listening(AF_INET, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback));
  sockaddr_in tcp{};
  socklen_t tcp_len = sizeof tcp;
  ASSERT_EQ(::getsockname(sockets.back().get(), reinterpret_cast<sockaddr*>(&tcp), &tcp_len), 0);
  const sockaddr_un first = unix_address(dir.path() + "/first.sock");
  const sockaddr_un second = unix_address(dir.path() + "/second.sock");
  sockets.push_back(listening(AF_UNIX, reinterpret_cast<const sockaddr*>(&first), sizeof first));
  sockets.push_back(listening(AF_UNIX, reinterpret_cast<const sockaddr*>(&second), sizeof second));

  platform::http::HttpServer server(
      [](platform::ResponseWriter& w, platform::Request& r) {
        w.write_header(200);
        w.write(r.remote_address);
      },
      2);
  ASSERT_EQ(server.listen_on(std::move(sockets)), "");
  EXPECT_EQ(server.port(), ntohs(tcp.sin_port));
  std::string result = "not served";
  std::thread serving([&] { result = server.serve(); });

  const std::string over_tcp = body_of(exchange(AF_INET, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp));
  EXPECT_TRUE(over_tcp.rfind("127.0.0.1:", 0) == 0 && over_tcp != "127.0.0.1:0") << over_tcp;
  // Several requests on each, so that each socket is reached however the
  // loops take turns at them.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(body_of(exchange(AF_UNIX, reinterpret_cast<const sockaddr*>(&first), sizeof first)), "unix");
    EXPECT_EQ(body_of(exchange(AF_UNIX, reinterpret_cast<const sockaddr*>(&second), sizeof second,
                               dir.path() + "/client" + std::to_string(i) + ".sock")),
              "unix:" + dir.path() + "/client" + std::to_string(i) + ".sock");
  }

  server.stop();
  serving.join();
  EXPECT_EQ(result, "");
  EXPECT_EQ(exchange(AF_INET, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp), "connect: Connection refused");
  EXPECT_EQ(exchange(AF_UNIX, reinterpret_cast<const sockaddr*>(&first), sizeof first), "connect: Connection refused");
}

// The peer's text for each kind of address a listening socket may give.
TEST(Listener, FormatsEveryKindOfPeer) {
  struct Case {
    const char* name;
    sockaddr_storage addr;
    std::string want;
  };
  std::vector<Case> cases;
  {
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(40000);
    a.sin_addr.s_addr = htonl(0x7f000001);
    cases.push_back({"IPv4", s, "127.0.0.1:40000"});
  }
  {
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(443);
    a.sin6_addr = in6addr_loopback;
    cases.push_back({"IPv6", s, "[::1]:443"});
    a.sin6_addr.s6_addr[10] = 0xff;
    a.sin6_addr.s6_addr[11] = 0xff;
    a.sin6_addr.s6_addr[12] = 10;
    cases.push_back({"IPv4 on a dual-stack socket", s, "10.0.0.1:443"});
  }
  {
    sockaddr_storage s{};
    s.ss_family = AF_UNIX;
    cases.push_back({"an unnamed Unix peer", s, "unix"});
    auto& a = reinterpret_cast<sockaddr_un&>(s);
    std::strcpy(a.sun_path, "/run/proxy.sock");
    cases.push_back({"a Unix peer with a path", s, "unix:/run/proxy.sock"});
    std::memset(a.sun_path, 0, sizeof a.sun_path);
    std::strcpy(a.sun_path + 1, "proxy");
    cases.push_back({"an abstract Unix peer", s, "unix:@proxy"});
  }
  for (const Case& c : cases) EXPECT_EQ(platform::http::format_peer(c.addr), c.want) << c.name;
}

}  // namespace
