// The server's life: peers that vanish, stopping, IPv6, listening and accepting.

#include "platform/http/server_fixture.hpp"
#include "support/wait_until.hpp"

namespace server_test {

TEST_F(HttpServerTest, VanishingPeersAndFailingHandlersLeaveTheServerServing) {
  {
    RawClient c(port());
    c.send(get("/flood"));
    EXPECT_EQ(c.read_exact(100).size(), 100u);
  }
  auto done = routes_.flood_done.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(routes_.flood_saw_error.load());

  EXPECT_EQ(exchange(get("/throw")), "");
  {
    RawClient c(port());
    c.send("GET /text?n=3 HTTP/1.1\r\nHost: t\r\nContent-Le");
  }
  std::string later = exchange(get("/text?n=3", "1.1", "Connection: close\r\n"));
  EXPECT_EQ(later.substr(later.size() - 3), "abc");
}

TEST_F(HttpServerTest, StopClosesIdleAndHalfReadConnections) {
  RawClient idle(port());
  idle.send(get("/text?n=1"));
  EXPECT_EQ(test_support::read_response(idle.fd()).body, "a");
  RawClient half(port());
  half.send("GET /text HTTP/1.1\r\nHo");
  server_->stop();
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_EQ(half.read_all(), "");
}

TEST_F(HttpServerTest, IPv6PeersAreServedOnTheSameSocket) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port());
  addr.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback on this host";
  }
  std::string request = get("/echo", "1.1", "Connection: close\r\n");
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ParsedResponse r = test_support::read_response(fd);
  ::close(fd);
  EXPECT_EQ(echo_fields(r.body)["remote"].rfind("[::1]:", 0), 0u) << r.body;
}

// A fiber that sleeps (as one waiting for a child without a pidfd
// does) leaves its loop free: on a server of one loop, a request that sleeps
// until a later request has been served still ends. Its sleeps are what the
// test is about.
TEST(HttpServerLoop, ALightThreadThatSleepsLeavesItsLoopServing) {
  std::atomic<bool> later_served{false};
  platform::http::HttpServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/later") {
          later_served = true;
        } else {
          while (!later_served) platform::sleep_for(std::chrono::milliseconds(10));
        }
        w.write(r.path);
      },
      1);
  ASSERT_EQ(server.listen(0), "");
  std::string result;
  std::thread serving([&] { result = server.serve(); });
  RawClient sleeper(server.port());
  sleeper.send(get("/sleeper", "1.1", "Connection: close\r\n"));
  RawClient later(server.port());
  later.send(get("/later", "1.1", "Connection: close\r\n"));
  EXPECT_NE(later.read_all().find("/later"), std::string::npos);
  EXPECT_NE(sleeper.read_all().find("/sleeper"), std::string::npos);
  server.stop();
  serving.join();
  EXPECT_EQ(result, "");
}

TEST_F(HttpServerTest, ListenReportsAPortInUse) {
  platform::http::HttpServer second([](ResponseWriter&, Request&) {});
  std::string port_text = std::to_string(port());
  EXPECT_EQ(second.listen(port()), "listen tcp :" + port_text + ": bind: address already in use");
}

// Redirects standard error into a file for as long as it lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path) {
    file_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    ::dup2(file_, STDERR_FILENO);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  std::string text() const {
    std::string out(1 << 16, '\0');
    ssize_t n = ::pread(file_, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

TEST_F(HttpServerTest, AcceptFailuresBackOffAndRecover) {
  CapturedStderr captured(files_.path() + "/stderr");
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With the lowest free descriptor number as the limit, no new descriptor
  // can be made, so the server's accept fails.
  int lowest = ::dup(0);
  ::close(lowest);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  // Only plain calls until the limit is back: the sanitizers' checks of
  // virtual calls need descriptors of their own.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The first failure is told while the outage lasts; reading the captured
  // file takes no descriptor, nor does the wait.
  const bool told = test_support::wait_until("the first accept failure on standard error",
                                             [&] { return captured.text().find('\n') != std::string::npos; });
  // Long enough for several tries after it: the waits are 5, 10, 20 and 40
  // ms, so three tries take 35 ms of the server's timer, and a second leaves
  // room for a loaded machine to run the accepting thread late. The tries are
  // the server's own, and nothing outside it shows them while no descriptor
  // can be made (not even a file of /proc opened).
  ::usleep(1'000'000);
  const std::string during = captured.text();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(told) << "nothing written while accepting failed";

  std::string request = get("/text?n=4", "1.1", "Connection: close\r\n");
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(client);
  EXPECT_EQ(answer.substr(answer.size() - 4), "abcd");

  const std::string log = captured.text();
  const std::string first_line = log.substr(0, log.find('\n') + 1);
  const std::string address =
      (first_line.find("[::]") != std::string::npos ? "[::]:" : "0.0.0.0:") + std::to_string(port());
  // While the run lasted: its first failure alone, at once, with the wait.
  EXPECT_EQ(during, first_line);
  EXPECT_TRUE(has_shape(first_line.substr(0, 20), "0000/00/00 00:00:00 ")) << log;
  EXPECT_EQ(first_line.substr(20),
            "http: Accept error: accept tcp " + address + ": accept4: too many open files; retrying in 5ms\n");
  // Once accepting works again, one more line counts the whole run.
  ASSERT_GT(log.size(), first_line.size()) << log;
  const std::string second_line = log.substr(first_line.size());
  EXPECT_TRUE(has_shape(second_line.substr(0, 20), "0000/00/00 00:00:00 ")) << log;
  std::smatch m;
  const std::string line = second_line.substr(std::min<std::size_t>(20, second_line.size()));
  ASSERT_TRUE(std::regex_match(line, m,
                               std::regex("http: Accept error: accept tcp (.*): accept4: too many open "
                                          "files; failed ([0-9]+) times, waiting up to ([0-9]+)ms "
                                          "between tries\n")))
      << log;
  EXPECT_EQ(m[1].str(), address);
  EXPECT_GE(std::stoi(m[2].str()), 3);
  EXPECT_GE(std::stoi(m[3].str()), 20);
}

}  // namespace server_test
