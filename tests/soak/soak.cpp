// The soak: the real binary (on port 3000, with the fake docker CLI) under
// load on every route for a set time, mixed with connections that are dropped
// mid-request and mid-response. Every response must be well-formed and
// right; afterwards the service's descriptors, threads and resident memory
// must be back within 10% of where they stood after a warm-up, and no child
// process may be left.
//
// Usage: soak [SECONDS]   (default: SOAK_SECONDS, else 60), with SERVICE_BIN
// and FAKE_BIN in the environment as for the end-to-end tests.
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/checks.hpp"
#include "e2e/service.hpp"
#include "fuzz/wire_check.hpp"
#include "support/raw_client.hpp"
#include "support/wait_until.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int client_threads = 16;
constexpr std::uint16_t port = e2e::Service::port;

// What the service is expected to answer, made once.
struct Fixture {
  std::string listing;  // what the fake docker CLI prints
  std::string json;     // GET /service
  std::string small;
  std::string big;
};

Fixture make_fixture() {
  Fixture f;
  f.json = "[";
  for (int i = 0; i < 40; ++i) {
    std::string n = std::to_string(i);
    f.listing += "'image-" + n + ":latest name-" + n + "'\n";
    if (f.json.size() > 1) f.json += ',';
    f.json += R"({"image":"image-)" + n + R"(:latest","name":"name-)" + n + R"("})";
  }
  f.json += "]";
  f.small = "<!doctype html><title>soak</title><p>small page</p>";
  f.big.resize(256 * 1024);
  for (std::size_t i = 0; i < f.big.size(); ++i) f.big[i] = static_cast<char>((i * 131 + 17) & 0xff);
  return f;
}

// One kind of request and the check of its answer.
struct Route {
  std::string name;
  std::string request;  // without the final empty line
  std::string (*check)(const Fixture&, const wire::Response&);
};

std::string expect(bool ok, const std::string& what) { return ok ? "" : what; }

const std::vector<Route>& routes() {
  static const std::vector<Route> list = {
      {"GET /service", "GET /service HTTP/1.1\r\nHost: localhost:3000\r\n",
       [](const Fixture& f, const wire::Response& r) {
         return expect(r.status == 200 && r.body == f.json && r.field("Content-Type") != nullptr &&
                           *r.field("Content-Type") == "text/plain; charset=utf-8",
                       "a wrong listing");
       }},
      {"POST /extension", "POST /extension HTTP/1.1\r\nHost: localhost:3000\r\nContent-Length: 5\r\n\r\nhello",
       [](const Fixture& f, const wire::Response& r) {
         return expect(r.status == 200 && r.body == f.listing, "a wrong answer to POST /extension");
       }},
      {"GET 404", "GET /nowhere HTTP/1.1\r\nHost: localhost:3000\r\n",
       [](const Fixture&, const wire::Response& r) {
         return expect(r.status == 404 && r.body == "404 page not found\n", "a wrong 404");
       }},
      {"GET 301", "GET //service HTTP/1.1\r\nHost: localhost:3000\r\n",
       [](const Fixture&, const wire::Response& r) {
         const std::string* l = r.field("Location");
         return expect(r.status == 301 && l != nullptr && *l == "/service" && r.body.empty(), "a wrong redirect");
       }},
      {"GET static", "GET /small.html HTTP/1.1\r\nHost: localhost:3000\r\n",
       [](const Fixture& f, const wire::Response& r) {
         return expect(r.status == 200 && r.body == f.small, "a wrong static file");
       }},
      {"GET static large", "GET /big.bin HTTP/1.1\r\nHost: localhost:3000\r\n",
       [](const Fixture& f, const wire::Response& r) {
         return expect(r.status == 200 && r.body == f.big, "a wrong large file");
       }},
      {"GET range", "GET /big.bin HTTP/1.1\r\nHost: localhost:3000\r\nRange: bytes=1000-1999\r\n",
       [](const Fixture& f, const wire::Response& r) {
         const std::string* cr = r.field("Content-Range");
         return expect(r.status == 206 && cr != nullptr && *cr == "bytes 1000-1999/262144" &&
                           r.body == f.big.substr(1000, 1000),
                       "a wrong range");
       }},
      {"GET ranges", "GET /big.bin HTTP/1.1\r\nHost: localhost:3000\r\nRange: bytes=0-9,-10\r\n",
       [](const Fixture& f, const wire::Response& r) {
         const std::string* type = r.field("Content-Type");
         bool ok = r.status == 206 && type != nullptr && type->starts_with("multipart/byteranges; boundary=") &&
                   r.body.find("Content-Range: bytes 0-9/262144\r\n\r\n" + f.big.substr(0, 10)) != std::string::npos &&
                   r.body.find("Content-Range: bytes 262134-262143/262144\r\n\r\n" + f.big.substr(262134)) !=
                       std::string::npos;
         return expect(ok, "wrong multipart ranges");
       }},
  };
  return list;
}

struct Tally {
  std::mutex lock;
  std::map<std::string, std::uint64_t> by_route;
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  std::uint64_t dropped = 0;
  std::vector<std::string> first_errors;

  void error(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    ++errors;
    if (first_errors.size() < 20) first_errors.push_back(what);
  }
};

// Reads the next response on a kept connection; empty text when it is fine.
std::string next_response(test_support::RawClient& c, wire::Response& out) {
  if (!e2e::read_responses_until(c, 1, 30s)) {
    return c.received().empty() ? "no answer" : "an answer cut short or malformed";
  }
  wire::Reading reading = wire::read_responses(c.received());
  if (!reading.error.empty()) return "a malformed response: " + reading.error;
  out = reading.responses.front();
  c.consume(out.wire_size);
  return "";
}

// A connection that sends a few requests one after another and checks
// every answer.
void session(const Fixture& f, std::mt19937& rng, Tally& tally) {
  test_support::RawClient c(port);
  if (!c.connected()) {
    tally.error("cannot connect");
    return;
  }
  const int count = std::uniform_int_distribution<int>(1, 8)(rng);
  for (int i = 0; i < count; ++i) {
    const Route& route = routes()[std::uniform_int_distribution<std::size_t>(0, routes().size() - 1)(rng)];
    bool last = i + 1 == count && (rng() & 1) != 0;
    std::string request = route.request;
    // A request with a body already carries its empty line.
    if (request.find("\r\n\r\n") == std::string::npos) {
      request += last ? "Connection: close\r\n\r\n" : "\r\n";
    } else if (last) {
      request.insert(request.find("\r\n\r\n") + 2, "Connection: close\r\n");
    }
    if (!c.send_while_reading(request)) {
      tally.error(route.name + ": the request could not be sent");
      return;
    }
    wire::Response r;
    std::string problem = next_response(c, r);
    if (problem.empty()) problem = route.check(f, r);
    {
      std::lock_guard<std::mutex> hold(tally.lock);
      ++tally.requests;
      ++tally.by_route[route.name];
    }
    if (!problem.empty()) {
      tally.error(route.name + ": " + problem);
      return;
    }
    if (last) {
      if (!c.read_to_close(10s) || !c.received().empty())
        tally.error(route.name + ": no clean close after the last answer");
      return;
    }
  }
}

// A connection that goes away before its request or response is through.
void drop(const Fixture&, std::mt19937& rng, Tally& tally) {
  test_support::RawClient c(port);
  if (!c.connected()) {
    tally.error("cannot connect");
    return;
  }
  const std::string whole = "GET /service HTTP/1.1\r\nHost: localhost:3000\r\nX-Padding: abcdefghij\r\n\r\n";
  switch (rng() % 5) {
    case 0:  // nothing sent at all
      break;
    case 1:  // part of a head
      c.send_while_reading(whole.substr(0, std::uniform_int_distribution<std::size_t>(1, whole.size() - 2)(rng)));
      break;
    case 2:  // a head, and part of the body it announces
      c.send_while_reading("POST /extension HTTP/1.1\r\nHost: localhost:3000\r\nContent-Length: 1000\r\n\r\npartial");
      break;
    case 3:  // a large answer left unread after its first bytes
      c.send_while_reading("GET /big.bin HTTP/1.1\r\nHost: localhost:3000\r\n\r\n");
      c.read_until([](const std::string& got) { return !got.empty(); }, 10s);
      break;
    default:  // a request for a tool run whose answer nobody waits for
      c.send_while_reading("GET /service HTTP/1.1\r\nHost: localhost:3000\r\n\r\n");
      break;
  }
  if ((rng() & 1) != 0) {
    c.abort();
  } else {
    c.close();
  }
  std::lock_guard<std::mutex> hold(tally.lock);
  ++tally.dropped;
}

void run_load(const Fixture& f, std::chrono::seconds length, Tally& tally) {
  const auto until = clock_type::now() + length;
  std::vector<std::thread> workers;
  for (int i = 0; i < client_threads; ++i) {
    workers.emplace_back([&f, &tally, until, i] {
      std::mt19937 rng(static_cast<unsigned>(i * 7919 + 1));
      while (clock_type::now() < until) {
        if (rng() % 10 < 7) {
          session(f, rng, tally);
        } else {
          drop(f, rng, tally);
        }
      }
    });
  }
  for (auto& t : workers) t.join();
}

struct Sample {
  long descriptors = 0;
  long threads = 0;
  long rss_kb = 0;
  long children = 0;
  long zombies = 0;
};

long status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

Sample sample(pid_t pid) {
  Sample s;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++s.descriptors;
  s.threads = status_field(pid, "Threads");
  s.rss_kb = status_field(pid, "VmRSS");
  for (const auto& [child, state] : e2e::children_of(pid)) {
    ++s.children;
    if (state == 'Z') ++s.zombies;
  }
  return s;
}

bool within(long after, long before) { return after <= before + before / 10; }

// One plain request: it also lets the server join the threads of the
// connections that have ended, which it does when it next accepts.
bool probe(const Fixture& f) {
  test_support::RawClient c(port);
  c.send_while_reading("GET /small.html HTTP/1.1\r\nHost: localhost:3000\r\nConnection: close\r\n\r\n");
  c.read_to_close(10s);
  wire::Reading r = wire::read_responses(c.received());
  return r.error.empty() && r.complete_count() == 1 && r.responses[0].body == f.small;
}

// The threads of a service at rest: one event loop for each CPU it may
// run on, the first on its main thread, and no console writer (that one
// ends a little after the last line it wrote).
long threads_at_rest(pid_t pid) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(pid, sizeof cpus, &cpus) != 0) return 1;
  return CPU_COUNT(&cpus);
}

// Waits for the service to come to rest: no children, and descriptors and
// threads back within bounds of the baseline (or as low as they go).
Sample settle(const Fixture& f, pid_t pid, const Sample* baseline) {
  Sample s;
  // A service that does not come to rest is judged by the last sample.
  [[maybe_unused]] const bool quiet = test_support::wait_until(
      "the service at rest",
      [&] {
        probe(f);
        s = sample(pid);
        if (s.children != 0) return false;
        if (baseline == nullptr) return s.threads <= threads_at_rest(pid);
        return within(s.descriptors, baseline->descriptors) && within(s.threads, baseline->threads);
      },
      20s);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = argc > 1 ? std::atol(argv[1]) : std::atol(test_support::env_or("SOAK_SECONDS", "60").c_str());
  if (seconds <= 0) seconds = 60;
  const Fixture f = make_fixture();
  test_support::TempDir tool;
  e2e::Service service({{"FAKE_DOCKER_OUTPUT", tool.write("listing", f.listing)}});
  service.dir().write("public/small.html", f.small);
  service.dir().write("public/big.bin", f.big);
  if (std::string why = service.start(); !why.empty()) {
    std::fprintf(stderr, "soak: cannot start the service: %s\n", why.c_str());
    return 1;
  }

  // The warm-up lets the allocator and the fiber stacks reach their working
  // size before the baseline is taken. Each loop's heap and stacks keep the
  // pages that the highest load so far has touched, and that mark still
  // rises for minutes, ever more slowly, while the live heap stays flat.
  // After a warm-up of ten seconds the mark rose 13% in the next ten
  // minutes; after one of half the run, it rose 3-5% in a minute's run.
  Tally warm;
  run_load(f, std::chrono::seconds(std::max(seconds / 2, 2L)), warm);
  const Sample before = settle(f, service.pid(), nullptr);

  Tally tally;
  const auto started = clock_type::now();
  run_load(f, std::chrono::seconds(seconds), tally);
  const double took = std::chrono::duration<double>(clock_type::now() - started).count();
  const Sample after = settle(f, service.pid(), &before);
  const bool alive = probe(f);

  std::printf(
      "soak: %ld s with %d clients: %llu requests, %llu errors, %llu connections dropped mid-request "
      "(%.0f requests/s)\n",
      seconds, client_threads, static_cast<unsigned long long>(tally.requests),
      static_cast<unsigned long long>(tally.errors), static_cast<unsigned long long>(tally.dropped),
      static_cast<double>(tally.requests) / took);
  for (const auto& [name, n] : tally.by_route)
    std::printf("soak:   %-18s %llu\n", name.c_str(), static_cast<unsigned long long>(n));
  std::printf(
      "soak: descriptors %ld -> %ld, threads %ld -> %ld, RSS %ld kB -> %ld kB (%+.1f%%), children left %ld (%ld "
      "zombies)\n",
      before.descriptors, after.descriptors, before.threads, after.threads, before.rss_kb, after.rss_kb,
      before.rss_kb > 0 ? 100.0 * static_cast<double>(after.rss_kb - before.rss_kb) / static_cast<double>(before.rss_kb)
                        : 0.0,
      after.children, after.zombies);
  for (const std::string& e : tally.first_errors) std::printf("soak: error: %s\n", e.c_str());
  if (warm.errors > 0)
    std::printf("soak: %llu errors during the warm-up\n", static_cast<unsigned long long>(warm.errors));

  std::vector<std::string> failures;
  if (tally.errors > 0 || warm.errors > 0) failures.push_back("responses that were wrong or malformed");
  if (tally.requests == 0) failures.push_back("no request was served");
  if (!alive) failures.push_back("the service no longer answers");
  if (!within(after.descriptors, before.descriptors)) failures.push_back("descriptors did not come back");
  if (!within(after.threads, before.threads)) failures.push_back("threads did not come back");
  if (!within(after.rss_kb, before.rss_kb)) failures.push_back("resident memory did not come back");
  if (after.children != 0) failures.push_back("child processes were left");
  std::string err = service.err();
  if (!err.empty()) {
    failures.push_back("the service wrote to standard error");
    std::printf("soak: standard error: %s\n", err.substr(0, 2000).c_str());
  }
  for (const std::string& why : failures) std::printf("soak: FAILED: %s\n", why.c_str());
  if (failures.empty()) std::printf("soak: passed\n");
  return failures.empty() ? 0 : 1;
}
