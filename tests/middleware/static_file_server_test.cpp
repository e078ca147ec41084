#include "middleware/static_file_server.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace middleware {
namespace {

using test_support::CapturingWriter;

// The number of file descriptors the process holds.
int open_descriptors() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++count;
    ::closedir(d);
  }
  return count;
}

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("public/service", "file named service");
    dir_.write("public/index.html", "<p>home</p>");
    dir_.write("public/x", "x under public");
    dir_.write("public/style.css", "body { color: red }");
    dir_.write("public/docs/a.txt", "a");
    dir_.mkdir("public/sub/index.html");
    dir_.mkdir("public/sp ace");
    dir_.mkdir("public/q?dir");
    ASSERT_EQ(::mkfifo((dir_.path() + "/public/fifo").c_str(), 0600), 0);
  }

  // Serves one request through the file layer and a next layer that marks
  // that it ran and counts the descriptors open while it runs.
  CapturingWriter serve(const std::string& root, const std::string& method,
                        const std::string& target, bool& reached_next) {
    MiddlewareChain chain;
    chain.Use(std::make_unique<StaticFileServer>(root, "index.html", platform::MimeTypes()));
    chain.AppendHandler([this, &reached_next](platform::ResponseWriter&, platform::Request&) {
      reached_next = true;
      descriptors_at_next_ = open_descriptors();
    });
    CapturingWriter w;
    platform::Request r = test_support::make_request(method, target);
    reached_next = false;
    chain.Serve(w, r);
    return w;
  }

  std::string root() const { return dir_.path() + "/public"; }

  test_support::TempDir dir_;
  int descriptors_at_next_ = -1;
};

TEST_F(StaticFiles, AnswersFromFilesOrPassesOn) {
  struct FileCase {
    std::string method;
    std::string target;
    bool next;             // the request went on
    int status;
    std::string body;
    std::string content_type;
    std::string location;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string docs_link = "<a href=\"/docs/\">Found</a>.\n\n";
  const std::vector<FileCase> cases = {
      {"GET", "/service", false, 200, "file named service", "", ""},
      {"HEAD", "/service", false, 200, "", "", ""},
      {"POST", "/service", true, 0, "", "", ""},
      {"get", "/service", true, 0, "", "", ""},
      {"Head", "/service", true, 0, "", "", ""},
      {"GET", "//index.html", false, 200, "<p>home</p>", html, ""},
      {"GET", "/../x", false, 200, "x under public", "", ""},
      {"GET", "/%2E%2E/x", false, 200, "x under public", "", ""},
      {"GET", "/docs", false, 302, docs_link, html, "/docs/"},
      {"GET", "/docs?x=1", false, 302, docs_link, html, "/docs/"},
      {"HEAD", "/docs", false, 302, "", html, "/docs/"},
      {"GET", "/docs/./", true, 0, "", "", ""},
      {"GET", "/sp%20ace", false, 302, "<a href=\"/sp%20ace/\">Found</a>.\n\n", html, "/sp%20ace/"},
      {"GET", "/q%3Fdir", false, 302, "<a href=\"/q%3Fdir/\">Found</a>.\n\n", html, "/q%3Fdir/"},
      {"GET", "/", false, 200, "<p>home</p>", html, ""},
      {"GET", "/docs/", true, 0, "", "", ""},
      {"GET", "/sub/", true, 0, "", "", ""},
      {"GET", "/style.css", false, 200, "body { color: red }", "text/css; charset=utf-8", ""},
      {"GET", "/style.css/", false, 200, "body { color: red }", text, ""},
      {"GET", "/missing", true, 0, "", "", ""},
      {"GET", "/fifo", true, 0, "", "", ""},
  };
  const int descriptors = open_descriptors();
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    bool reached_next = false;
    const CapturingWriter w = serve(root(), c.method, c.target, reached_next);
    EXPECT_EQ(reached_next, c.next);
    // Files looked at are closed before the request goes on.
    if (reached_next) {
      EXPECT_EQ(descriptors_at_next_, descriptors);
    }
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    if (!c.content_type.empty()) {
      ASSERT_NE(w.headers.get("Content-Type"), nullptr);
      EXPECT_EQ(*w.headers.get("Content-Type"), c.content_type);
    }
    const std::string* location = w.headers.get("Location");
    EXPECT_EQ(location != nullptr ? *location : "", c.location);
  }
  // Every file opened on the way was closed again.
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(StaticFiles, HeadOfAFileHasTheHeadersOfGet) {
  bool reached_next = false;
  const CapturingWriter get = serve(root(), "GET", "/index.html", reached_next);
  const CapturingWriter head = serve(root(), "HEAD", "/index.html", reached_next);
  EXPECT_EQ(head.status, get.status);
  EXPECT_EQ(head.body, "");
  for (const char* name : {"Content-Type", "Content-Length", "Last-Modified"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(get.headers.get(name), nullptr);
    ASSERT_NE(head.headers.get(name), nullptr);
    EXPECT_EQ(*head.headers.get(name), *get.headers.get(name));
  }
}

TEST_F(StaticFiles, MissingRootPassesEverythingOn) {
  for (const char* target : {"/", "/service", "/docs"}) {
    SCOPED_TRACE(target);
    bool reached_next = false;
    const CapturingWriter w = serve(dir_.path() + "/absent", "GET", target, reached_next);
    EXPECT_TRUE(reached_next);
    EXPECT_EQ(w.status, 0);
    EXPECT_TRUE(w.headers.empty());
  }
}

}  // namespace
}  // namespace middleware
