// The real binary against the hostile-request corpus of tests/e2e/hostile:
// smuggling shapes, malformed heads, oversized input and paths that try to
// leave public/. Each case must get exactly the responses its file names,
// all well-formed, with the connection closed or still usable as the file
// says; after each the service answers a fresh request normally, and nothing
// outside public/ is ever opened or sent.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/checks.hpp"
#include "e2e/service.hpp"
#include "fuzz/wire_check.hpp"
#include "platform/text/text.hpp"
#include "support/raw_client.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Written only to the two files outside public/, so finding this text in anything a client
// receives proves that one of them was served.
constexpr std::string_view secret = "hostile-secret-3f9a2c-never-served";
constexpr std::string_view probe_body = "probe answer";

struct HostileCase {
  std::string name;
  std::string about;
  // In the order the answers must arrive. It is empty when the service must close without
  // answering.
  std::vector<int> statuses;
  // With closed the service must end the connection unprompted; with eof the client ends its
  // sending side first; with open one more request must succeed on the same connection.
  std::string mode;  // closed, open or eof
  // The decoded request as it goes on the wire, which may hold NUL bytes, so its length comes from
  // the string's size.
  std::string bytes;
};

using platform::text::hex_value;

// Decodes the escapes of a case file; \F stands for fill.
std::string decode(std::string_view text, std::string_view fill, std::string& error) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A line end meant for the wire has to be written as \r\n in escapes.
    if (c == '\n') continue;  // the file's own line breaks are layout
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == text.size()) {
      error = "a lone backslash at the end";
      return out;
    }
    switch (text[i]) {
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case '0': out.push_back('\0'); break;
      case '\\': out.push_back('\\'); break;
      case 'F': out.append(fill); break;
      case 'x':
        // Both digits must lie inside the text, so "\x4" at the very end is refused. For "\x41"
        // the digits give 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) {
          error = "a malformed \\x escape";
          return out;
        }
        out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
        // Leaves i on the second digit; the loop's own increment then steps past it.
        i += 2;
        break;
      default: error = std::string("an unknown escape \\") + text[i]; return out;
    }
  }
  return out;
}

// Reads one case file; error says what is wrong with it.
HostileCase load_case(const fs::path& file, std::string& error) {
  HostileCase c;
  c.name = file.filename().string();
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::size_t pos = 0;
  std::string fill;
  bool have_expect = false;
  // Directives are the leading lines that start with '#'. The first other line begins the request,
  // so a request whose first byte is '#' has to spell it \x23.
  while (pos < text.size() && text[pos] == '#') {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    // A last line without a line break ends the loop here, leaving the request empty.
    pos = end == std::string::npos ? text.size() : end + 1;
    if (line.rfind("# about: ", 0) == 0) {
      c.about = line.substr(9);
    } else if (line.rfind("# expect: ", 0) == 0) {
      std::istringstream words(line.substr(10));
      std::vector<std::string> parts;
      for (std::string w; words >> w;) parts.push_back(w);
      if (parts.empty()) {
        error = "an empty expect line";
        return c;
      }
      // The last word is the mode and those before it are statuses: "# expect: 200 400 closed"
      // gives {200, 400} and closed, while "# expect: closed" gives no statuses.
      c.mode = parts.back();
      parts.pop_back();
      for (const std::string& p : parts) c.statuses.push_back(std::stoi(p));
      have_expect = true;
    } else if (line.rfind("# fill: ", 0) == 0) {
      // The count starts at index 8, right after the prefix, and runs to the next blank; the rest
      // is the unit. "# fill: 3 ab" makes "ababab", and further fill lines append to it.
      std::size_t blank = line.find(' ', 8);
      std::size_t count = std::stoul(line.substr(8, blank - 8));
      // Decoded with an empty fill, so \F inside a unit adds nothing.
      std::string unit = decode(line.substr(blank + 1), "", error);
      for (std::size_t i = 0; i < count; ++i) fill.append(unit);
    } else {
      error = "an unknown directive: " + line;
      return c;
    }
  }
  if (!have_expect) error = "no expect line";
  if (c.mode != "closed" && c.mode != "open" && c.mode != "eof") error = "an unknown mode: " + c.mode;
  // Decoded only after the directives, since \F needs the finished fill. decode writes error only
  // on failure, so an earlier message survives a good decode.
  c.bytes = decode(std::string_view(text).substr(pos), fill, error);
  return c;
}

std::vector<HostileCase> load_corpus() {
  const fs::path dir = fs::path(test_support::env_or("SOURCE_DIR", "")) / "tests/e2e/hostile";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".http") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the cases run in the same order each time.
  std::sort(files.begin(), files.end());
  std::vector<HostileCase> cases;
  for (const fs::path& f : files) {
    std::string error;
    HostileCase c = load_case(f, error);
    // A bad file fails the test but is merely left out, so the remaining cases still run.
    EXPECT_EQ(error, "") << f;
    if (error.empty()) cases.push_back(std::move(c));
  }
  return cases;
}

// Keeps the order of arrival, so comparing the result with a case's list checks number, order and
// values at once.
std::vector<int> statuses_of(const wire::Reading& reading) {
  std::vector<int> out;
  for (const wire::Response& r : reading.responses) out.push_back(r.status);
  return out;
}

// Makes received bytes fit for a failure message: at most the first 600, with each carriage return
// shown as '~' so that it cannot overwrite the line on a terminal.
std::string shown(std::string_view bytes) {
  std::string out(bytes.substr(0, 600));
  for (char& c : out) {
    if (c == '\r') c = '~';
  }
  return out;
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const test_support::TempDir& d = service.dir();
    d.write("public/index.html", "<!doctype html><title>home</title>");
    d.write("public/a.txt", "public text");
    d.write("public/probe.txt", probe_body);
    d.write("public/docs/index.html", "<p>docs</p>");
    std::string big;
    // A repeating alphabet: byte 0 is 'A', byte 25 is 'Z' and byte 26 is 'A' again.
    for (int i = 0; i < 20000; ++i) big.push_back(static_cast<char>('A' + i % 26));
    d.write("public/big.bin", big);
    d.write("public/mib.bin", std::string(1 << 20, 'm'));
    secrets = {d.write("secret.txt", secret), d.write("private/secret.txt", secret)};
    // Any open or read of a secret file shows up here.
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watches are added after the files are written, because writing opens them and would
    // count, and before the service starts, so that its startup is covered too.
    for (const std::string& s : secrets) ASSERT_GE(::inotify_add_watch(watch, s.c_str(), IN_OPEN | IN_ACCESS), 0);
    ASSERT_EQ(service.start(), "");
  }
  void TearDown() override {
    if (watch >= 0) ::close(watch);
  }

  // The number of times a secret file was opened or read since SetUp.
  int secret_touches() const {
    // Reading empties the queue, so a second call counts only later events. The kernel merges
    // identical events that follow each other unread, so the exact question to ask is whether the
    // count is zero.
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t got = ::read(watch, buf, sizeof buf);
      // The descriptor is non-blocking: an empty queue makes read fail at once, which ends the
      // count.
      if (got <= 0) return n;
      for (ssize_t at = 0; at < got;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        if ((e->mask & (IN_OPEN | IN_ACCESS)) != 0) ++n;
        // Events vary in size: a name of len bytes may follow the fixed part, and the next event
        // starts after it.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  // A fresh connection gets the probe file: the service is serving normally.
  void expect_serving() const {
    // A failed ASSERT returns from this helper only, so the caller goes on to its next case.
    test_support::RawClient c(Service::port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send_while_reading("GET /probe.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(c.read_to_close(10s));
    wire::Reading r = wire::read_responses(c.received());
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.complete_count(), 1u) << shown(c.received());
    EXPECT_EQ(r.responses[0].status, 200);
    EXPECT_EQ(r.responses[0].body, probe_body);
  }

  void run_case(const HostileCase& c) const;

  Service service;
  std::vector<std::string> secrets;
  // Stays -1 until SetUp creates it, which TearDown checks because it runs even after a failed
  // SetUp.
  int watch = -1;
};

// Sends the case, brings the connection to its end as the mode asks, then judges everything
// received in one go. A fatal failure ends this case, not the corpus.
void HostileTest::run_case(const HostileCase& c) const {
  const std::size_t want = c.statuses.size();
  test_support::RawClient client(Service::port);
  ASSERT_TRUE(client.connected());
  // A server that refuses early may stop reading; what it answered counts.
  client.send_while_reading(c.bytes);
  if (c.mode == "eof") client.shutdown_write();

  if (c.mode == "open") {
    ASSERT_TRUE(e2e::read_responses_until(client, want, 20s)) << "answers missing: " << shown(client.received());
    // Nothing may be queued behind the expected answers: the probe's answer
    // must come next, on the same connection.
    ASSERT_TRUE(client.send_while_reading("GET /probe.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(e2e::read_responses_until(client, want + 1, 10s)) << "the connection was not usable afterwards";
    // The probe did not ask for a close, so the client ends its side here to let the wait below
    // finish.
    client.shutdown_write();
  }
  ASSERT_TRUE(client.read_to_close(20s)) << "the server did not close the connection";
  const std::string& got = client.received();
  EXPECT_EQ(got.find(secret), std::string::npos) << "the secret was served";

  wire::Reading reading = wire::read_responses(got);
  ASSERT_EQ(reading.error, "") << shown(got);
  ASSERT_FALSE(reading.cut_short) << shown(got);
  std::vector<int> statuses = statuses_of(reading);
  if (c.mode == "open") {
    // For a case expecting {404}, want is 1 and two responses must be there: the 404 and the
    // probe's 200. The probe's is popped so that the rest compares with the case's own list.
    ASSERT_EQ(statuses.size(), want + 1) << shown(got);
    EXPECT_EQ(reading.responses.back().status, 200);
    EXPECT_EQ(reading.responses.back().body, probe_body);
    statuses.pop_back();
  }
  EXPECT_EQ(statuses, c.statuses) << shown(got);

  // Following a redirect never leads outside public/ either.
  for (const wire::Response& r : reading.responses) {
    const std::string* location = r.field("Location");
    // Only paths on this service are followed; a location starting with "//" names another host,
    // and a full URL does not start with "/".
    if (location == nullptr || !location->starts_with("/") || location->starts_with("//")) continue;
    test_support::RawClient follow(Service::port);
    ASSERT_TRUE(follow.send_while_reading("GET " + *location + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(follow.read_to_close(10s));
    EXPECT_EQ(follow.received().find(secret), std::string::npos) << "the redirect to " << *location;
    // Any status will do here, as long as the answer is well-formed and free of the secret.
    EXPECT_EQ(wire::read_responses(follow.received()).error, "");
  }
}

TEST_F(HostileTest, EveryCaseGetsItsAnswersAndLeavesTheServiceServing) {
  const std::vector<HostileCase> cases = load_corpus();
  // Without a lower limit, an empty corpus would pass with nothing tested.
  ASSERT_GT(cases.size(), 50u) << "the corpus was not found";
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.about);
    run_case(c);
    expect_serving();
  }
  // Checked once after the whole corpus, so a failure here does not tell which case caused it.
  EXPECT_EQ(secret_touches(), 0) << "a file outside public/ was opened";
  EXPECT_EQ(service.err().find("panic"), std::string::npos) << service.err();
}

TEST_F(HostileTest, SlowClientDoesNotHoldUpOthers) {
  test_support::RawClient slow(Service::port);
  ASSERT_TRUE(slow.connected());
  const std::string request = "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // One byte a second for a few seconds; the others are served meanwhile.
  // The pace is the client's own, which is what the test is about.
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(slow.send_while_reading(request.substr(i, 1)));
    expect_serving();
    std::this_thread::sleep_for(1s);
  }
  // Continues from index 3, the blank after GET, so the service receives the request whole and
  // must still answer it.
  ASSERT_TRUE(slow.send_while_reading(request.substr(3)));
  ASSERT_TRUE(slow.read_to_close(10s));
  wire::Reading r = wire::read_responses(slow.received());
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.complete_count(), 1u);
  EXPECT_EQ(r.responses[0].status, 200);
  EXPECT_EQ(r.responses[0].body, "public text");
}

}  // namespace
}  // namespace e2e
