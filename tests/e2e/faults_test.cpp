// The real binary under faults around it: the docker CLI killed while it
// runs, one that hangs while its client gives up, one that prints 10 MB, one
// that writes a mebibyte to each of its streams, the
// process out of descriptors, a file under public/ truncated or replaced
// while it is being sent, and public/ removed while serving. In each the
// service answers what it can, never claims a short answer as whole, leaves
// no child unreaped, and goes on serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/checks.hpp"
#include "e2e/private_network.hpp"
#include "e2e/service.hpp"
#include "fuzz/wire_check.hpp"
#include "support/raw_client.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every process below pid, children first.
std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& [child, state] : children_of(pid)) {
    out.push_back(child);
    for (pid_t below : descendants_of(child)) out.push_back(below);
  }
  return out;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// The lowest descriptor number that pid leaves free.
rlim_t lowest_free_descriptor(pid_t pid) {
  std::set<rlim_t> taken;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    taken.insert(std::stoul(entry.path().filename().string()));
  }
  rlim_t free = 0;
  while (taken.contains(free)) ++free;
  return free;
}

// True when the service holds no connection: none waits in the listener's
// backlog, and the kernel counts every other socket on the port as closed by
// its holder (it names no inode for them).
bool no_connection_held() {
  for (const auto& socket : tcp_sockets()) {
    if (socket.local_port != Service::port) continue;
    if (socket.listening ? socket.receive_queue != 0 : socket.inode != "0") return false;
  }
  return true;
}

// One request with "Connection: close" on a fresh connection, read to the end.
wire::Reading exchange(const std::string& method, const std::string& target, std::chrono::milliseconds limit = 20s) {
  test_support::RawClient c(Service::port);
  c.send_while_reading(method + " " + target +
                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  c.read_to_close(limit);
  return wire::read_responses(c.received());
}

// The service answers a plain request with the route's 404.
void expect_serving() {
  wire::Reading r = exchange("GET", "/nowhere");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.complete_count(), 1u);
  EXPECT_EQ(r.responses[0].status, 404);
  EXPECT_EQ(r.responses[0].body, "404 page not found\n");
}

TEST(ToolFaults, KilledWhileRunningIsA500AndNothingIsLeftBehind) {
  Service service{{{"FAKE_DOCKER_SLEEP", "30"}}};
  ASSERT_EQ(service.start(), "");
  wire::Reading answer;
  std::thread client([&answer] { answer = exchange("GET", "/service", 40s); });
  // The fake docker CLI (a shell) and the sleep it waits on; killing it alone
  // would leave the sleep holding its output open.
  std::vector<pid_t> tree;
  const bool running = test_support::wait_until("the docker CLI and its sleep", [&] {
    tree = descendants_of(service.pid());
    return tree.size() >= 2;
  });
  // Without the docker CLI in sight the service goes, so that the client returns.
  if (!running) service.stop();
  for (pid_t p : tree) ::kill(p, SIGKILL);
  client.join();
  ASSERT_TRUE(running) << "the docker CLI never ran";

  ASSERT_EQ(answer.error, "");
  ASSERT_EQ(answer.complete_count(), 1u);
  EXPECT_EQ(answer.responses[0].status, 500);
  EXPECT_EQ(answer.responses[0].body, "signal: killed\n");
  EXPECT_TRUE(test_support::wait_until("every child reaped", [&] { return children_of(service.pid()).empty(); }))
      << "a child was left unreaped";
  expect_serving();
  EXPECT_EQ(stamped_texts(service.err()), std::vector<std::string>{"signal: killed"});
}

TEST(ToolFaults, ClientThatGivesUpOnAHangingToolDoesNotStopOthers) {
  Service service{{{"FAKE_DOCKER_SLEEP", "3"}}};
  service.dir().write("public/probe.txt", "probe");
  ASSERT_EQ(service.start(), "");
  {
    test_support::RawClient impatient(Service::port);
    ASSERT_TRUE(impatient.send_while_reading("GET /service HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(test_support::wait_until("the docker CLI's run", [&] { return !children_of(service.pid()).empty(); }));
    impatient.abort();
  }
  // The handler still waits for its docker CLI; others are served meanwhile.
  wire::Reading other = exchange("GET", "/probe.txt");
  ASSERT_EQ(other.complete_count(), 1u);
  EXPECT_EQ(other.responses[0].body, "probe");
  EXPECT_FALSE(children_of(service.pid()).empty()) << "the docker CLI ended before the other client was served";
  expect_serving();

  // Once the docker CLI is done the late answer goes nowhere, quietly.
  ASSERT_TRUE(test_support::wait_until("every child reaped", [&] { return children_of(service.pid()).empty(); }))
      << "a child was left unreaped";
  ASSERT_TRUE(test_support::wait_until("the log line of the listing",
                                       [&] { return service.out().find("| GET /service") != std::string::npos; }));
  expect_serving();
  EXPECT_EQ(service.err(), "");
}

TEST(ToolFaults, TenMegabytesOfOutputArriveWholeAndChunked) {
  test_support::TempDir files;
  std::string listing;
  std::string json = "[";
  for (int i = 0; listing.size() < 10'000'000; ++i) {
    std::string n = std::to_string(i);
    listing += "'image-" + n + " name-" + n + "'\n";
    if (json.size() > 1) json += ',';
    json += R"({"image":"image-)" + n + R"(","name":"name-)" + n + R"("})";
  }
  json += "]";
  Service service{{{"FAKE_DOCKER_OUTPUT", files.write("listing", listing)}}};
  ASSERT_EQ(service.start(), "");

  wire::Reading created = exchange("POST", "/extension", 60s);
  ASSERT_EQ(created.error, "");
  ASSERT_EQ(created.complete_count(), 1u);
  EXPECT_EQ(created.responses[0].status, 200);
  EXPECT_TRUE(created.responses[0].chunked);
  EXPECT_TRUE(created.responses[0].body == listing) << created.responses[0].body.size() << " bytes";

  wire::Reading listed = exchange("GET", "/service", 60s);
  ASSERT_EQ(listed.error, "");
  ASSERT_EQ(listed.complete_count(), 1u);
  EXPECT_EQ(listed.responses[0].status, 200);
  EXPECT_TRUE(listed.responses[0].chunked);
  EXPECT_TRUE(listed.responses[0].body == json) << listed.responses[0].body.size() << " bytes";
  expect_serving();
}

TEST(ToolFaults, AMebibyteOnEachStreamNeitherStallsNorFloodsTheAnswer) {
  // The fake writes all of its standard error before its output, so a
  // service that read the output alone would wait for ever on a full pipe.
  test_support::TempDir files;
  std::string said;
  for (int i = 0; said.size() < 1024 * 1024; ++i) said += "warning " + std::to_string(i) + "\n";
  std::string listing;
  for (int i = 0; listing.size() < 1024 * 1024; ++i) listing += "'image-" + std::to_string(i) + " n'\n";
  const std::string shown = said.substr(0, said.rfind('\n', 4095) + 1);
  for (const char* exit : {"0", "1"}) {
    SCOPED_TRACE(std::string("exit ") + exit);
    Service service{{{"FAKE_DOCKER_STDERR_FILE", files.write("said", said)},
                     {"FAKE_DOCKER_OUTPUT", files.write("listing", listing)},
                     {"FAKE_DOCKER_EXIT", exit}}};
    ASSERT_EQ(service.start(), "");
    wire::Reading created = exchange("POST", "/extension", 60s);
    ASSERT_EQ(created.error, "");
    ASSERT_EQ(created.complete_count(), 1u);
    if (std::string(exit) == "0") {
      EXPECT_EQ(created.responses[0].status, 200);
      EXPECT_TRUE(created.responses[0].body == listing) << created.responses[0].body.size() << " bytes";
      EXPECT_EQ(service.err(), "");
    } else {
      EXPECT_EQ(created.responses[0].status, 500);
      EXPECT_EQ(created.responses[0].body, "exit status 1\n" + shown);
      EXPECT_EQ(stamped_texts(service.err()), std::vector<std::string>{"exit status 1"});
    }
    EXPECT_TRUE(test_support::wait_until("every child reaped", [&] { return children_of(service.pid()).empty(); }))
        << "a child was left unreaped";
    expect_serving();
  }
}

TEST(DescriptorFaults, IdleConnectionsGiveWayToNewClientsAndToolRuns) {
  // The test itself holds a thousand connections.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1200) GTEST_SKIP() << "the hard limit is too low for a thousand clients";
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  Service service{{{"FAKE_DOCKER_SLEEP", "1"}}};
  service.limit_descriptors(256);
  ASSERT_EQ(service.start(), "");
  // Before the crowd: a request in progress, whose tool run takes a second,
  // and a head that has begun to arrive.
  test_support::RawClient busy(Service::port);
  ASSERT_TRUE(busy.send_while_reading("GET /service HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  test_support::RawClient arriving(Service::port);
  ASSERT_TRUE(arriving.send_while_reading("GET /service HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(test_support::wait_until("the docker CLI's run", [&] { return !children_of(service.pid()).empty(); }));

  std::vector<std::unique_ptr<test_support::RawClient>> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(std::make_unique<test_support::RawClient>(Service::port));
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  // The service closes the idle connections it cannot keep, oldest first,
  // and stays below its limit.
  auto closed = [](test_support::RawClient& c) { return c.peer_closed() || c.reset() || c.read_to_close(5ms); };
  auto closed_count = [&] {
    std::size_t n = 0;
    for (auto& c : held) n += closed(*c) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(test_support::wait_until("the oldest connections closed", [&] { return closed_count() >= 1000 - 256; }))
      << closed_count();
  EXPECT_LT(open_descriptors(service.pid()), 256u);
  for (std::size_t i = 0; i < 500; ++i) EXPECT_TRUE(closed(*held[i])) << "client " << i << " of the oldest half";
  test_support::RawClient& newest = *held.back();
  ASSERT_FALSE(closed(newest));

  // The request in progress was not cut, and the head that was arriving
  // outlived the idle connections: both are answered in full.
  ASSERT_TRUE(busy.read_to_close(20s));
  wire::Reading r = wire::read_responses(busy.received());
  ASSERT_EQ(r.complete_count(), 1u) << busy.received() << service.err();
  EXPECT_EQ(r.responses[0].status, 200);
  ASSERT_TRUE(arriving.send_while_reading("Connection: close\r\n\r\n"));
  ASSERT_TRUE(arriving.read_to_close(20s));
  r = wire::read_responses(arriving.received());
  ASSERT_EQ(r.complete_count(), 1u) << arriving.received() << service.err();
  EXPECT_EQ(r.responses[0].status, 200);

  // A new client is served, and so is the newest of the idle ones, whose
  // tool run needs descriptors of its own.
  expect_serving();
  ASSERT_TRUE(newest.send_while_reading("GET /service HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(newest.read_to_close(20s));
  r = wire::read_responses(newest.received());
  ASSERT_EQ(r.complete_count(), 1u) << newest.received() << service.err();
  EXPECT_EQ(r.responses[0].status, 200) << r.responses[0].body;
  EXPECT_EQ(service.err(), "");

  held.clear();
  ::setrlimit(RLIMIT_NOFILE, &own);
}

// With no descriptor left and nothing to shed, accepting fails
// until the limit comes back: the outage shows on standard error while it
// lasts, and one more line counts it when it ends.
TEST(DescriptorFaults, AnOutageOfAcceptsIsToldWhileItLasts) {
  Service service;
  ASSERT_EQ(service.start(), "");
  // The count settles once the service has taken and closed the probes of
  // the start.
  ASSERT_TRUE(test_support::wait_until("the service to close the probes of its start", no_connection_held));
  const std::size_t idle = open_descriptors(service.pid());
  // The limit drops to the lowest free descriptor number of the idle
  // service, so that no new one can be made; the kernel still completes the
  // connection.
  rlimit saved{};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = lowest_free_descriptor(service.pid());
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  test_support::RawClient waiting(Service::port);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send_while_reading("GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));

  const std::regex first(R"(http: Accept error: accept tcp \S+:3000: accept4: too many open files; retrying in 5ms)");
  ASSERT_TRUE(test_support::wait_until("the outage told on standard error", [&] {
    return !stamped_texts(service.err()).empty();
  })) << "nothing told during the outage";
  // A while later the outage goes on, and still only its start is told.
  // What is awaited is the service's own retries of its accept, on its own
  // timer, of which nothing outside shows; a machine too busy to let them
  // run in this time could only hide a second line, never make one.
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> lines = stamped_texts(service.err());
  ASSERT_EQ(lines.size(), 1u) << service.err();
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  EXPECT_EQ(waiting.received(), "");
  EXPECT_EQ(open_descriptors(service.pid()), idle);

  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  ASSERT_TRUE(waiting.read_to_close(20s));
  wire::Reading r = wire::read_responses(waiting.received());
  ASSERT_EQ(r.complete_count(), 1u) << waiting.received();
  EXPECT_EQ(r.responses[0].status, 404);
  lines = stamped_texts(service.err());
  ASSERT_EQ(lines.size(), 2u) << service.err();
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(http: Accept error: accept tcp \S+:3000: accept4: too many )"
                                                    R"(open files; failed [0-9]+ times, waiting up to \S+ )"
                                                    R"(between tries)")))
      << lines[1];
  expect_serving();
}

class FileFaults : public ::testing::Test {
 protected:
  static constexpr std::size_t size = 16 << 20;

  void SetUp() override {
    content.resize(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7) % 26);
    big = service.dir().write("public/big.bin", content);
    service.dir().write("public/index.html", "<p>home</p>");
    ASSERT_EQ(service.start(), "");
  }

  // A client that stops reading after the first bytes, so that the server
  // is still sending when the file changes: the socket buffers hold a few
  // megabytes of the sixteen.
  std::unique_ptr<test_support::RawClient> start_paused_download() {
    auto c = std::make_unique<test_support::RawClient>(Service::port);
    c->send_while_reading("GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    c->read_until([](const std::string& got) { return got.size() > 1024; }, 10s);
    return c;
  }

  Service service;
  std::string content;
  std::string big;
};

TEST_F(FileFaults, TruncatedWhileSentNeverLooksWhole) {
  auto c = start_paused_download();
  fs::resize_file(big, 1 << 20);
  ASSERT_TRUE(c->read_to_close(30s));
  wire::Reading r = wire::read_responses(c->received());
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.responses.size(), 1u);
  const wire::Response& got = r.responses[0];
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.length, size);
  EXPECT_FALSE(got.complete) << "a short body looked whole";
  EXPECT_LT(got.body.size(), size);
  // What lay before the cut is the file's; bytes already queued from past
  // it are whatever the kernel's pages held then, but the answer that
  // carries them is marked incomplete by its length.
  const std::size_t kept = std::min<std::size_t>(got.body.size(), 1 << 20);
  EXPECT_TRUE(content.compare(0, kept, got.body, 0, kept) == 0) << "the bytes before the cut are not the file's";
  expect_serving();
}

TEST_F(FileFaults, ReplacedWhileSentGivesTheOldFileWhole) {
  auto c = start_paused_download();
  service.dir().write("public/big.bin.new", "a different, shorter file");
  fs::rename(big + ".new", big);
  ASSERT_TRUE(c->read_to_close(30s));
  wire::Reading r = wire::read_responses(c->received());
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.complete_count(), 1u);
  EXPECT_TRUE(r.responses[0].body == content) << r.responses[0].body.size() << " bytes";
  wire::Reading now = exchange("GET", "/big.bin");
  ASSERT_EQ(now.complete_count(), 1u);
  EXPECT_EQ(now.responses[0].body, "a different, shorter file");
}

TEST_F(FileFaults, PublicRemovedWhileServingLeavesTheRoutes) {
  auto c = start_paused_download();
  // A keep-alive connection that saw public/ before it went.
  test_support::RawClient kept(Service::port);
  ASSERT_TRUE(kept.send_while_reading("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(e2e::read_responses_until(kept, 1));

  fs::remove_all(service.dir().path() + "/public");
  // The download in flight holds its file open and completes.
  ASSERT_TRUE(c->read_to_close(30s));
  wire::Reading download = wire::read_responses(c->received());
  ASSERT_EQ(download.complete_count(), 1u);
  EXPECT_TRUE(download.responses[0].body == content);

  ASSERT_TRUE(kept.send_while_reading("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /service HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(e2e::read_responses_until(kept, 3));
  wire::Reading seen = wire::read_responses(kept.received());
  ASSERT_EQ(seen.error, "");
  ASSERT_EQ(seen.responses.size(), 3u);
  EXPECT_EQ(seen.responses[0].body, "<p>home</p>");
  EXPECT_EQ(seen.responses[1].status, 404);
  EXPECT_EQ(seen.responses[1].body, "404 page not found\n");
  EXPECT_EQ(seen.responses[2].status, 200);
  EXPECT_EQ(seen.responses[2].body, "null");

  service.dir().write("public/index.html", "<p>back</p>");
  wire::Reading back = exchange("GET", "/");
  ASSERT_EQ(back.complete_count(), 1u);
  EXPECT_EQ(back.responses[0].body, "<p>back</p>");
}

}  // namespace
}  // namespace e2e
