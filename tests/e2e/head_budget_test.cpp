// The real binary with a small budget for request heads that have arrived in
// part and stalled: passing it closes the stalled connections holding the
// most, the others and new clients are still served, and the service says
// so once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/checks.hpp"
#include "e2e/service.hpp"
#include "fuzz/wire_client.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::uint16_t local_port(int fd) {
  sockaddr_storage addr{};
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// True when the service's end of the connection from client_port holds no
// byte that the service has not read yet, as the kernel's TCP tables say.
bool service_has_read_all(std::uint16_t client_port) {
  auto port_of = [](const std::string& address) {
    return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
  };
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (port_of(local) != Service::port || port_of(remote) != client_port) continue;
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
    }
  }
  return false;
}

// The first size bytes of a head that a long field makes large.
std::string partial_head(std::size_t size) {
  std::string head = "GET /nowhere HTTP/1.1\r\nHost: x\r\nX-Padding: ";
  head.append(size - head.size(), 'p');
  return head;
}

bool closed_by_service(wire::Client& c) {
  c.read_until([](const std::string&) { return false; }, 10ms);
  return c.peer_closed() || c.reset();
}

TEST(HeadBudget, StalledHeadsPastTheBudgetCloseTheLargestAndTheRestAreStillServed) {
  Service service{{{"CONTAINER_API_TEST_HEAD_BUDGET", std::to_string(4 << 20)}}};
  ASSERT_EQ(service.start(), "");

  // Two small heads (input buffers of 32 KiB and 128 KiB), then four of
  // about 1 MB (1 MiB each): the fourth passes the 4 MiB, and closing the
  // largest others down to 3 MiB takes two of the large ones.
  const std::vector<std::size_t> sizes = {20'000, 100'000, 1'000'000, 1'000'000, 1'000'000, 1'000'000};
  std::vector<std::unique_ptr<wire::Client>> clients;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    auto c = std::make_unique<wire::Client>(Service::port);
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->send(partial_head(size)));
    const std::uint16_t port = local_port(c->fd());
    // Each head is read in full before the next starts, so that the order
    // in which they pass the budget is the order here.
    ASSERT_TRUE(eventually([&] { return service_has_read_all(port); }));
    clients.push_back(std::move(c));
  }

  const std::string said =
      "http: request heads hold 4.2 MiB, over the budget of 4.0 MiB; closing the 2 stalled connections "
      "holding the most (2.0 MiB)";
  ASSERT_TRUE(eventually([&] { return !stamped_texts(service.err()).empty(); })) << "no diagnostic line";
  std::size_t closed = 0;
  ASSERT_TRUE(eventually([&] {
    closed = 0;
    for (std::size_t i = 2; i < clients.size(); ++i) closed += closed_by_service(*clients[i]) ? 1 : 0;
    return closed >= 2;
  })) << closed << " large heads closed";
  EXPECT_EQ(closed, 2u);
  EXPECT_FALSE(closed_by_service(*clients[0]));
  EXPECT_FALSE(closed_by_service(*clients[1]));

  // The heads that stayed can still end and get their answer.
  std::size_t answered = 0;
  for (auto& c : clients) {
    if (c->peer_closed() || c->reset()) continue;
    ASSERT_TRUE(c->send("\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(c->read_to_close());
    wire::Reading r = wire::read_responses(c->received());
    ASSERT_EQ(r.complete_count(), 1u) << r.error;
    EXPECT_EQ(r.responses[0].status, 404);
    ++answered;
  }
  EXPECT_EQ(answered, 4u);

  // A new client is served as ever, and the run of closes was one line.
  test_support::ParsedResponse fresh = get("/nowhere");
  EXPECT_EQ(fresh.status, 404);
  EXPECT_EQ(stamped_texts(service.err()), std::vector<std::string>{said});
}

}  // namespace
}  // namespace e2e
