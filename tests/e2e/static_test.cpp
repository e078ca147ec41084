// The middleware chain as a client meets it: files from public/ ahead of the
// routes, the request log on standard output, and curl as a real client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <regex>

#include "e2e/service.hpp"

namespace e2e {
namespace {

// Builds a whole request by hand, so the method and target reach the service exactly as given,
// such as a lower-case "get" or a path with "..". The extra text goes in just before the blank
// line that ends the headers, so each header in it must bring its own CRLF.
std::string raw_get(const std::string& method, const std::string& target, const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost:3000\r\nConnection: close\r\n" + extra + "\r\n";
}

// Runs a command and returns what it printed.
std::string shell(const std::string& command) {
  std::string out;
  // popen hands the command to a shell and captures standard output alone. If it cannot start, the
  // empty string returned here makes the callers' searches fail.
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Each test gets its own service, with a small public/ tree written before the start. A failed
// assertion in SetUp keeps the test body from running against a service that is not up.
class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const test_support::TempDir& d = service.dir();
    d.write("public/index.html", "<!doctype html><title>home</title>");
    // This file and the next carry the names of routes, so that the answer tells whether the file
    // or the route won.
    d.write("public/service", "a file named service");
    d.write("public/extension", "never served for POST");
    d.write("public/x", "x at the top");
    d.write("public/style.css", "body { color: red }");
    d.write("public/docs/index.html", "<p>docs</p>");
    d.write("public/digits.txt", "0123456789");
    std::string thousand;
    // A hundred times ten digits makes 1000 bytes, and the byte at offset n is the last digit of
    // n: bytes 998-999 must read "89".
    for (int i = 0; i < 100; ++i) thousand += "0123456789";
    d.write("public/thousand.txt", thousand);
    ASSERT_EQ(service.start(), "");
  }
  Service service;
};

TEST_F(StaticTest, FilesComeBeforeRoutesForGetAndHeadOnly) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string type;
  };
  // Method names are case-sensitive, so "get" misses the file and the route refuses it with 405.
  // "/../x" cannot climb above public/ and ends at x there. A trailing slash on style.css still
  // reaches the file, but its type becomes text/plain. An empty type leaves the header unchecked.
  const std::vector<Case> cases = {
      {"GET", "/service", 200, "a file named service", "text/plain; charset=utf-8"},
      {"get", "/service", 405, "", ""},
      {"GET", "//index.html", 200, "<!doctype html><title>home</title>", "text/html; charset=utf-8"},
      {"GET", "/", 200, "<!doctype html><title>home</title>", "text/html; charset=utf-8"},
      {"GET", "/../x", 200, "x at the top", "text/plain; charset=utf-8"},
      {"GET", "/style.css", 200, "body { color: red }", "text/css; charset=utf-8"},
      {"GET", "/style.css/", 200, "body { color: red }", "text/plain; charset=utf-8"},
      {"GET", "/docs/", 200, "<p>docs</p>", "text/html; charset=utf-8"},
      {"GET", "/missing", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = request(raw_get(c.method, c.target));
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (!c.type.empty()) {
      EXPECT_EQ(*r.headers.get("Content-Type"), c.type);
    }
  }
  // public/extension exists, yet a POST must pass it by and reach the route. The 65 bytes are a
  // 64-character container id and its line feed.
  auto created = post("/extension");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body.size(), 65u) << created.body;
}

TEST_F(StaticTest, DirectoryWithoutSlashRedirectsWithoutTheQuery) {
  for (const std::string target : {"/docs", "/docs?x=1"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.status_line, "HTTP/1.1 302 Found");
    EXPECT_EQ(*r.headers.get("Location"), "/docs/");
    EXPECT_EQ(r.body, "<a href=\"/docs/\">Found</a>.\n\n");
  }
  // HEAD must carry the same redirect headers as GET, including the type of a body that is not
  // sent.
  auto head = request(raw_get("HEAD", "/docs"), true);
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(*head.headers.get("Location"), "/docs/");
  EXPECT_EQ(*head.headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(StaticTest, ConditionalAndRangeRequests) {
  auto whole = get("/digits.txt");
  ASSERT_EQ(whole.status, 200);
  ASSERT_NE(whole.headers.get("Last-Modified"), nullptr);
  // The stamp comes from the service's own answer, so sending it back is an exact match:
  // If-Modified-Since then gives 304, and If-Range lets the range through.
  const std::string stamp = *whole.headers.get("Last-Modified");
  EXPECT_EQ(*whole.headers.get("Accept-Ranges"), "bytes");

  struct Case {
    std::string headers;
    int status;
    std::string body;
    std::string content_range;
  };
  // The file has ten bytes: "-3" means the last three, 7-9, and "20-" starts past the end, hence
  // 416 with only the size. "0-7,2-9" asks for 8 + 8 = 16 bytes, more than the file, so the whole
  // file comes back. An If-Range that does not match also drops the range.
  const std::vector<Case> cases = {
      {"If-Modified-Since: " + stamp + "\r\n", 304, "", ""},
      {"If-Match: \"x\"\r\n", 412, "", ""},
      {"If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n", 412, "", ""},
      {"Range: bytes=0-0\r\n", 206, "0", "bytes 0-0/10"},
      {"Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10"},
      {"Range: bytes=20-\r\n", 416, "", "bytes */10"},
      {"Range: bytes=0-7,2-9\r\n", 200, "0123456789", ""},
      {"Range: bytes=1-2\r\nIf-Range: " + stamp + "\r\n", 206, "12", "bytes 1-2/10"},
      {"Range: bytes=1-2\r\nIf-Range: \"tag\"\r\n", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    auto r = request(raw_get("GET", "/digits.txt", c.headers));
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.content_range.empty()) {
      EXPECT_EQ(*r.headers.get("Content-Range"), c.content_range);
    }
  }
}

TEST_F(StaticTest, CurlSeesMultipartRangesAndHead) {
  // With "-D -" curl prints the headers ahead of the body, so one string holds both.
  std::string parts = shell("curl -s -D - -r 0-1,998-999 http://localhost:3000/thousand.txt");
  EXPECT_NE(parts.find("HTTP/1.1 206"), std::string::npos) << parts;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(parts, m, std::regex("multipart/byteranges; boundary=([0-9A-Za-z]+)"))) << parts;
  const std::string boundary = m[1];
  // The delimiter after the first part is the plain boundary; after the last part it ends in two
  // more dashes, which closes the multipart body.
  EXPECT_NE(parts.find("Content-Range: bytes 0-1/1000\r\n\r\n01\r\n--" + boundary), std::string::npos) << parts;
  EXPECT_NE(parts.find("Content-Range: bytes 998-999/1000\r\n\r\n89\r\n--" + boundary + "--"), std::string::npos)
      << parts;
  // Two small ranges of a ten-byte file still get their parts, though the
  // part headers make the answer larger than the file.
  std::string small = shell("curl -s -D - -r 0-1,8-9 http://localhost:3000/digits.txt");
  EXPECT_NE(small.find("HTTP/1.1 206"), std::string::npos) << small;
  EXPECT_NE(small.find("Content-Range: bytes 8-9/10\r\n\r\n89\r\n--"), std::string::npos) << small;
  // Ranges that add up to more than the file get the whole file instead.
  std::string whole = shell("curl -s -D - -r 0-5,4-9 http://localhost:3000/digits.txt");
  EXPECT_NE(whole.find("HTTP/1.1 200"), std::string::npos) << whole;
  EXPECT_TRUE(whole.ends_with("\r\n\r\n0123456789")) << whole;

  std::string get_head = shell("curl -s -o /dev/null -D - http://localhost:3000/digits.txt");
  std::string head = shell("curl -s -I http://localhost:3000/digits.txt");
  // The two requests may fall in different seconds, so Date is taken out before the headers are
  // compared.
  auto without_date = [](std::string h) { return std::regex_replace(h, std::regex("Date: [^\r]*\r\n"), ""); };
  EXPECT_EQ(without_date(head), without_date(get_head));
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
}

TEST_F(StaticTest, EveryRequestLeavesOneLogLine) {
  get("/digits.txt");
  get("/a%0A%5Bservice%5D%20forged?q=1");
  get("/%73ervice");
  // A C1 control, a right-to-left override and a byte that is not UTF-8.
  get("/%C2%9B2J%E2%80%AEtxt.exe%FF");
  request(raw_get("HEAD", "/digits.txt"), true);
  post("/nowhere");
  // The server answers OPTIONS * itself; the chain never sees it.
  request("OPTIONS * HTTP/1.1\r\nHost: localhost:3000\r\nConnection: close\r\n\r\n");
  get("/done");

  const std::string out = service.out();
  const std::regex line(
      R"(\[service\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \| (\d+) \| \t (\S+) \| localhost:3000 \| (\S+) (.*))");
  // Each entry joins status, method and path. The duration varies from run to run, so only its
  // form is checked.
  std::vector<std::string> seen;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    std::string text = out.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    // A line feed let through from a path would split its entry, and the pieces would fail this
    // match.
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_TRUE(std::regex_match(std::string(m[3]), std::regex(R"([0-9.]+(ns|µs|ms|s))"))) << m[3];
    seen.push_back(std::string(m[2]) + " " + std::string(m[4]) + " " + std::string(m[5]));
  }
  // Paths are logged decoded and without the query: "%73ervice" shows as service, while the line
  // feed, the control and override characters and the stray byte appear as escapes. Comparing the
  // whole list also proves the order, and that OPTIONS * left no line.
  const std::vector<std::string> want = {
      "200 GET /digits.txt",  "404 GET /a\\x0a[service] forged",
      "200 GET /service",     "404 GET /\\u{009b}2J\\u{202e}txt.exe\\xff",
      "200 HEAD /digits.txt", "404 POST /nowhere",
      "404 GET /done",
  };
  EXPECT_EQ(seen, want);
}

// With no public/ folder, "/" falls through to the routes' 404, and the missing folder is not
// reported on standard error.
TEST(StaticWithoutPublic, EverythingReachesTheRoutesSilently) {
  Service service;
  ASSERT_EQ(service.start(), "");
  auto r = get("/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(get("/index.html").status, 404);
  EXPECT_EQ(service.err(), "");
}

}  // namespace
}  // namespace e2e
