// The real binary on port 3000 with the fake docker CLI: both routes, the
// docker CLI's failures, concurrency and a second instance.
#include <sched.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/service.hpp"

namespace e2e {
namespace {

const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");

// Lines of text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(service.start(), ""); }
  // The fake keeps its containers here, as an engine would.
  test_support::TempDir engine;
  Service service{{{"FAKE_DOCKER_STATE", engine.path()}}};
};

TEST_F(ApiTest, EmptyEngineListsNull) {
  auto r = get("/service");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(*r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*r.headers.get("Content-Length"), "4");
}

TEST_F(ApiTest, ExtensionStartsTheContainerOnceAndTheServiceGoesOn) {
  auto created = post("/extension", R"({"image":"other","name":"x"})");
  ASSERT_TRUE(created.complete);
  EXPECT_EQ(created.status, 200);
  EXPECT_TRUE(std::regex_match(created.body, std::regex("[0-9a-f]{64}\n"))) << created.body;
  EXPECT_EQ(*created.headers.get("Content-Type"), "text/plain; charset=utf-8");

  auto listed = get("/service");
  EXPECT_EQ(listed.body, R"([{"image":"hello-world","name":"TempContainer"}])");

  // The name is taken now: the docker CLI refuses, the client hears why
  // in its own words, and the service stays up.
  const std::string conflict =
      "docker: Error response from daemon: Conflict. The container name \"/TempContainer\" is already in use.";
  auto again = post("/extension");
  ASSERT_TRUE(again.complete);
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, "exit status 125\n" + conflict + "\n");
  EXPECT_EQ(*again.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(get("/service").status, 200);

  // The stamped line, then the docker CLI's message indented below it.
  std::vector<std::string> err = lines_of(service.err());
  ASSERT_EQ(err.size(), 2u) << service.err();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err[0], m, stamped)) << err[0];
  EXPECT_EQ(m[1], "exit status 125");
  EXPECT_EQ(err[1], "  " + conflict);

  const std::string byte_line =
      "[123 34 105 109 97 103 101 34 58 34 104 101 108 108 111 45 119 111 114 108 100 34 44 34 110 97 109 "
      "101 34 58 34 84 101 109 112 67 111 110 116 97 105 110 101 114 34 125]";
  std::vector<std::string> out = lines_of(service.out());
  auto at = std::find(out.begin(), out.end(), byte_line);
  ASSERT_NE(at, out.end()) << service.out();
  ASSERT_GE(out.end() - at, 3);
  EXPECT_EQ(at[1], "container :  {hello-world TempContainer}");
  EXPECT_EQ(at[2], "[container run -d --name TempContainer hello-world]");
}

TEST_F(ApiTest, CrossSiteStartIsRefusedAndLogged) {
  auto start = [](const std::string& fields) {
    return request("POST /extension HTTP/1.1\r\nHost: localhost:3000\r\nContent-Length: 0\r\n" + fields +
                   "Connection: close\r\n\r\n");
  };
  // A page elsewhere, as the browser that shows it sends its POST.
  auto refused = start("Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n");
  ASSERT_TRUE(refused.complete);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "403 forbidden: cross-site request refused\n");
  EXPECT_EQ(get("/service").body, "null") << "the docker CLI ran for a refused start";

  // The dashboard's own request starts the container.
  auto own = start("Origin: http://localhost:3000\r\nSec-Fetch-Site: same-origin\r\n");
  ASSERT_TRUE(own.complete);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(get("/service").body, R"([{"image":"hello-world","name":"TempContainer"}])");

  const std::regex refused_line(R"(\[\w+\] \S+ \| 403 \| \t \S+ \| localhost:3000 \| POST /extension)");
  std::vector<std::string> out = lines_of(service.out());
  EXPECT_EQ(std::count_if(out.begin(), out.end(),
                          [&](const std::string& l) { return std::regex_match(l, refused_line); }),
            1)
      << service.out();
}

// A page whose name is rebound to this machine's address is same-origin to
// the browser; its requests name that page's host, which is not this
// machine, and are refused on both routes, with or without the fields a
// browser may add. The page's files are public.
TEST_F(ApiTest, ARequestForAReboundNameIsRefusedAndLogged) {
  const std::string rebound = "Host: rebind.attacker.example:3000\r\nConnection: close\r\n";
  const std::string browser = "Origin: http://rebind.attacker.example:3000\r\nSec-Fetch-Site: same-origin\r\n";
  const std::string refused_text = "403 forbidden: unknown host; to serve it, add its name to CONTAINER_API_HOSTS\n";
  for (const std::string& head :
       {"POST /extension HTTP/1.1\r\nContent-Length: 0\r\n" + rebound + browser,
        "POST /extension HTTP/1.1\r\nContent-Length: 0\r\n" + rebound, "GET /service HTTP/1.1\r\n" + rebound + browser,
        "GET /service HTTP/1.1\r\n" + rebound}) {
    SCOPED_TRACE(head);
    auto refused = request(head + "\r\n");
    ASSERT_TRUE(refused.complete);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, refused_text);
  }
  EXPECT_EQ(get("/service").body, "null") << "the docker CLI ran for a refused start";
  service.dir().write("public/page.html", "<p>a page</p>");
  auto page = request("GET /page.html HTTP/1.1\r\n" + rebound + "\r\n");
  EXPECT_EQ(page.status, 200);

  const std::regex refused_line(
      R"(\[\w+\] \S+ \| 403 \| \t \S+ \| rebind\.attacker\.example:3000 \| (POST /extension|GET /service))");
  std::vector<std::string> out = lines_of(service.out());
  auto refused = [&](const std::string& l) { return std::regex_match(l, refused_line); };
  EXPECT_EQ(std::count_if(out.begin(), out.end(), refused), 4) << service.out();
}

// The operator names the hosts the service is reached by besides this
// machine's own: a name, or every name under a domain. Another name stays
// refused, and an entry that is no name is said at start and left out.
TEST(ApiHosts, TheOperatorsNamesAreServed) {
  Service service{{{"CONTAINER_API_HOSTS", "Dashboard.Example.org, *.lb.example.net,api.example.org:443"}}};
  ASSERT_EQ(service.start(), "");
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"dashboard.example.org", 200}, {"DASHBOARD.example.org.:3000", 200},
      {"eu.lb.example.net:80", 200},  {"lb.example.net", 403},
      {"api.example.org", 403},       {"x", 403},
      {"localhost:3000", 200},        {"192.0.2.7:3000", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = request("GET /service HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, c.status);
  }
  const std::regex said(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d CONTAINER_API_HOSTS: "api\.example\.org:443" is not a host name.*)");
  std::vector<std::string> err = lines_of(service.err());
  ASSERT_EQ(err.size(), 1u) << service.err();
  EXPECT_TRUE(std::regex_match(err[0], said)) << err[0];
}

// The body of POST /extension is not used, but its framing is checked
// before the start: a broken one gets 400 and the close, the docker CLI never runs
// and the log line says 400; a well-formed one of up to a mebibyte is read and
// dropped, and the start goes on; a larger one gets 413 and the close, and
// nothing starts.
TEST(ApiBodies, ExtensionChecksTheBodysFramingBeforeTheStart) {
  struct Case {
    std::string label;
    std::string framing;  // fields after Host
    std::string body;
    int status;
    bool tool_runs;
    bool half_close = false;  // the client ends its side after the body
  };
  std::string mebibyte_chunks;
  for (int i = 0; i < 1024; ++i) mebibyte_chunks.append("400\r\n").append(1024, 'c').append("\r\n");
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::vector<Case> cases = {
      {"a chunk size that is not hex", chunked, "5\r\nhello\r\nzz\r\nhello\r\n0\r\n\r\n", 400, false},
      {"chunk data longer than its size", chunked, "2\r\nhello\r\n0\r\n\r\n", 400, false},
      {"a chunk extension that is not allowed", chunked, "5;a=\"x\r\nhello\r\n0\r\n\r\n", 400, false},
      {"a broken chunk just short of a mebibyte", chunked,
       mebibyte_chunks.substr(0, 1023 * 1031) + "5\r\nhel\r\n0\r\n\r\n", 400, false},
      {"a well-formed mebibyte in chunks", chunked, mebibyte_chunks + "0\r\n\r\n", 200, true},
      {"a mebibyte by its length", "Content-Length: 1048576\r\n", std::string(1 << 20, 'l'), 200, true},
      {"no body", "Content-Length: 0\r\n", "", 200, true},
      {"a body cut short", "Content-Length: 100\r\n", std::string(50, 's'), 400, false, true},
      {"a byte past a mebibyte by its length", "Content-Length: 1048577\r\n", std::string((1 << 20) + 1, 'l'), 413,
       false},
      {"a byte past a mebibyte in chunks", chunked, mebibyte_chunks + "1\r\nx\r\n0\r\n\r\n", 413, false},
      {"a length of a terabyte, unsent", "Content-Length: 1099511627776\r\n", "", 413, false},
  };
  const std::regex log_line(R"(\[\w+\] \S+ \| (\d+) \| \t \S+ \| x \| POST /extension)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::TempDir scratch;
    const std::string calls = scratch.path() + "/calls";
    Service service{{{"FAKE_DOCKER_LOG", calls}}};
    ASSERT_EQ(service.start(), "");
    test_support::RawClient client(Service::port);
    std::thread sender([&] {
      client.send("POST /extension HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n" + c.body);
      if (c.half_close) client.shutdown_write();
    });
    test_support::ParsedResponse answer = test_support::read_response(client.fd());
    sender.join();
    ASSERT_TRUE(answer.complete) << answer.raw;
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status >= 400) {
      EXPECT_EQ(client.read_all(), "") << "the connection stayed open";
    } else {
      // The connection goes on: the body was read to its end.
      client.send("GET /service HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(test_support::read_response(client.fd()).status, 200);
    }
    std::ifstream in(calls);
    const std::string tool_calls((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(tool_calls.find("run") != std::string::npos, c.tool_runs) << tool_calls;

    std::vector<std::string> statuses;
    for (const std::string& line : lines_of(service.out())) {
      std::smatch m;
      if (std::regex_match(line, m, log_line)) statuses.push_back(m[1]);
    }
    EXPECT_EQ(statuses, std::vector<std::string>{std::to_string(c.status)}) << service.out();
  }
}

TEST(ApiFailures, EachToolFailureIsA500AndAStampedLine) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"FAKE_DOCKER_EXIT", "3"}}, "exit status 3"},
      {{{"FAKE_DOCKER_SIGNAL", "KILL"}}, "signal: killed"},
      {{{"FAKE_DOCKER_SIGNAL", "TERM"}}, "signal: terminated"},
      {{{"PATH", "/nonexistent"}}, R"(exec: "docker": executable file not found in $PATH)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Service service(c.env);
    ASSERT_EQ(service.start(), "");
    for (bool create : {false, true}) {
      auto r = create ? post("/extension") : get("/service");
      ASSERT_TRUE(r.complete);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, c.text + "\n");
    }
    // Still serving after both failures.
    EXPECT_EQ(get("/nowhere").status, 404);
    std::vector<std::string> err = lines_of(service.err());
    ASSERT_EQ(err.size(), 2u) << service.err();
    for (const std::string& line : err) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
      EXPECT_EQ(m[1], c.text);
    }
  }
}

TEST(ApiFailures, TheToolsMessageFollowsTheErrorTextCutAndEscaped) {
  // Two lines with bytes that must not reach a terminal or a log as they
  // are, then far more than is shown.
  std::string said =
      "Cannot connect to the Docker daemon at unix:///x.sock.\r\n"
      "\x1b]0;owned\x07 \xff\xc3\xa9\n";
  std::string shown =
      "Cannot connect to the Docker daemon at unix:///x.sock.\\x0d\n"
      "\\x1b]0;owned\\x07 \\xff\xc3\xa9\n";
  std::string filler;
  for (int i = 0; filler.size() < 8000; ++i) filler += "more " + std::to_string(i) + "\n";
  std::string whole = said + filler;
  // The cut falls after the last line end within the first 4096 bytes.
  std::string kept = whole.substr(0, whole.rfind('\n', 4095) + 1);
  std::string shown_filler = kept.substr(said.size());
  test_support::TempDir files;
  std::string path = files.write("stderr", whole);

  Service service({{"FAKE_DOCKER_EXIT", "1"}, {"FAKE_DOCKER_STDERR_FILE", path}});
  ASSERT_EQ(service.start(), "");
  for (bool create : {false, true}) {
    SCOPED_TRACE(create ? "POST" : "GET");
    auto r = create ? post("/extension") : get("/service");
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(*r.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "exit status 1\n" + shown + shown_filler);
  }

  // Each failure: its stamped line, then every line of the message indented.
  std::vector<std::string> message = lines_of(shown + shown_filler);
  std::vector<std::string> err = lines_of(service.err());
  ASSERT_EQ(err.size(), 2 * (1 + message.size())) << service.err();
  for (std::size_t at = 0; at < err.size(); at += 1 + message.size()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err[at], m, stamped)) << err[at];
    EXPECT_EQ(m[1], "exit status 1");
    for (std::size_t i = 0; i < message.size(); ++i) EXPECT_EQ(err[at + 1 + i], "  " + message[i]);
  }
}

TEST(ApiFailures, WhatTheToolSaysOnSuccessStaysUnshown) {
  Service service({{"FAKE_DOCKER_STDERR", std::string("WARNING: a note of the docker CLI's")}});
  ASSERT_EQ(service.start(), "");
  auto listed = get("/service");
  auto created = post("/extension");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "null");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body.find("WARNING"), std::string::npos);
  EXPECT_EQ(service.err(), "");
  EXPECT_EQ(service.out().find("WARNING"), std::string::npos);
}

TEST(ApiConcurrency, UpToTwentyRequestsFillingTheToolSlotsAreServedAtOnceInWholeLines) {
  test_support::TempDir barrier;
  test_support::TempDir answers;
  std::string listing;
  for (int i = 0; i < 30; ++i) listing += "'image-" + std::to_string(i) + " name-" + std::to_string(i) + "'\n";
  // As many requests as the service has tool slots, twenty at most:
  // every tool run waits until all of them have started, so the requests
  // only get through if the service runs them side by side.
  const int n = static_cast<int>(std::min<std::size_t>(20, service_tool_slots()));
  Service service({{"FAKE_DOCKER_BARRIER", barrier.path() + " " + std::to_string(n)},
                   {"FAKE_DOCKER_SLEEP", "0.2"},
                   {"FAKE_DOCKER_OUTPUT", answers.write("ls", listing)}});
  ASSERT_EQ(service.start(), "");
  std::vector<test_support::ParsedResponse> responses(n);
  std::vector<std::thread> clients;
  for (int i = 0; i < n; ++i) {
    clients.emplace_back(
        [&responses, i] { responses[i] = get(i % 2 ? "/service" : "/service?i=" + std::to_string(i)); });
  }
  for (auto& t : clients) t.join();
  for (const auto& r : responses) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.substr(0, 33), R"([{"image":"image-0","name":"name-)");
  }
  // Standard output holds whole lines only: JSON lines and log lines.
  std::vector<std::string> out = lines_of(service.out());
  std::size_t json_lines = 0;
  for (const std::string& line : out) {
    if (line.rfind("[{", 0) == 0) {
      ++json_lines;
      EXPECT_EQ(line, responses[0].body);
    } else {
      EXPECT_EQ(line.rfind("[service] ", 0), 0u) << line;
    }
  }
  EXPECT_EQ(json_lines, static_cast<std::size_t>(n));
}

// Keeps the calling thread, and so a process it starts, on one CPU while alive.
class OnOneCpu {
 public:
  OnOneCpu() {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~OnOneCpu() { ::sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};

// The "Threads:" count of a process.
int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(ApiConcurrency, OnOneEventLoopASlowToolHoldsUpOnlyItsOwnRequest) {
  test_support::TempDir barrier;
  // Two runs of the docker CLI that only get through together, and take seconds.
  Service service({{"FAKE_DOCKER_BARRIER", barrier.path() + " 2"}, {"FAKE_DOCKER_SLEEP", "2"}});
  {
    OnOneCpu pinned;
    ASSERT_EQ(service.start(), "");
  }
  // One CPU: one event loop, and no other thread.
  EXPECT_EQ(threads_of(service.pid()), 1);
  auto first = std::async(std::launch::async, [] { return get("/service"); });
  auto second = std::async(std::launch::async, [] { return post("/extension"); });
  // While both tool runs are under way, the loop serves everyone else.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(get("/nowhere").status, 404);
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  EXPECT_EQ(first.get().status, 200);
  test_support::ParsedResponse started = second.get();
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body.size(), 65u) << started.body;
}

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> open_files_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(ApiStartup, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  Service service;
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string started = service.start();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(started, "");
  auto [soft, hard] = open_files_limits(service.pid());
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, std::to_string(saved.rlim_max));
}

TEST(ApiStartup, SecondInstanceSaysThePortIsTakenAndExits1) {
  Service service;
  ASSERT_EQ(service.start(), "");
  std::string out2, err2;
  EXPECT_EQ(service.run_second(out2, err2, 20), 1);
  EXPECT_EQ(out2, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err2, m, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)"))) << err2;
  EXPECT_EQ(m[1], "listen tcp :3000: bind: address already in use");
  // The first instance serves on, and printed nothing at start.
  EXPECT_EQ(get("/nowhere").status, 404);
  EXPECT_EQ(service.err(), "");
}

}  // namespace
}  // namespace e2e
