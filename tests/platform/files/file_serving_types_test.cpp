// HEAD answers, content types, unreadable files and redirects.

#include "platform/files/file_serving_fixture.hpp"

namespace file_serving_test {

// Serves the same file and request fields once with GET and once with HEAD, and holds HEAD to
// GET's status and header fields, with no body sent by either route.
TEST_F(FileServing, HeadMirrorsGet) {
  const std::vector<FieldList> cases = {
      {},
      {{"Range", "bytes=4-9"}},
      {{"Range", "bytes=70-"}},
      {{"If-Modified-Since", earlier_date}},
  };
  make_file("page.html", alnum);
  for (const FieldList& fields : cases) {
    // The plain case has no fields, so fields[0] may only be touched when the list is not empty.
    SCOPED_TRACE(fields.empty() ? "plain" : fields[0].first + ": " + fields[0].second);
    CapturingWriter get = serve("GET", fields);
    CapturingWriter head = serve("HEAD", fields);
    EXPECT_EQ(head.status, get.status);
    EXPECT_TRUE(head.body.empty());
    EXPECT_FALSE(head.used_send_file);
    // Equal counts come first: the loop below walks only GET's fields and would not notice one
    // that HEAD alone sends.
    ASSERT_EQ(head.headers.size(), get.headers.size());
    for (const auto& f : get.headers) EXPECT_EQ(header_or(head, f.name), f.value) << f.name;
  }
}

TEST_F(FileServing, ContentType) {
  struct Case {
    const char* label;
    std::string name;
    std::string content;
    std::optional<std::string> preset;
    std::string type;
  };
  // The rows named by extension hold PNG bytes on purpose: if content were consulted before the
  // name, they would come out as image/png. The preset row uses the same bytes under a name
  // without an extension, so a sniffed type would show there too.
  const std::vector<Case> cases = {
      {"by extension", "page.html", png_bytes, std::nullopt, html_type},
      {"by extension, upper case", "PAGE.HTML", png_bytes, std::nullopt, html_type},
      {"sniffed PNG", "data", png_bytes, std::nullopt, "image/png"},
      {"sniffed HTML", "index", "<!DOCTYPE html><p>hi", std::nullopt, html_type},
      {"sniffed text", "notes", "plain words", std::nullopt, "text/plain; charset=utf-8"},
      {"preset kept", "data", png_bytes, "application/x-preset", "application/x-preset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    make_file(c.name, c.content);
    CapturingWriter w = serve("GET", {}, c.preset);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(header_or(w, "Content-Type"), c.type);
    EXPECT_EQ(w.body, c.content);
    // Sniffing reads with pread and leaves the file offset alone.
    EXPECT_EQ(::lseek(fd_, 0, SEEK_CUR), 0);
  }
}

TEST_F(FileServing, UnreadableFileForSniffingGives500) {
  // Without an extension the type has to come from the content, which forces the read that fails.
  make_file("data", png_bytes);
  // A directory descriptor fails every read.
  int dir_fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  CapturingWriter w;
  platform::Request r = test_support::make_request("GET", "/data");
  test_support::CaptureFd err(STDERR_FILENO);
  // st_ is not taken from dir_fd, so the failure shows up only when the content is read.
  platform::serve_file_content(w, r, "/data", dir_fd, st_, types_);
  const std::string diagnostics = err.text();
  ::close(dir_fd);
  EXPECT_EQ(w.status, 500);
  EXPECT_FALSE(w.used_send_file);
  EXPECT_EQ(header_or(w, "Content-Type"), "text/plain; charset=utf-8");
  // The error text is not the file, so the file's date must not go out with it.
  EXPECT_FALSE(w.headers.contains("Last-Modified"));
  EXPECT_FALSE(w.headers.contains("Retry-After"));
  EXPECT_FALSE(w.body.empty());
  // One time-stamped line that names the file.
  EXPECT_TRUE(
      std::regex_match(diagnostics,
                       std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: cannot read /data: is a directory\n)")))
      << diagnostics;
}

TEST(RedirectFound, BodiesByMethod) {
  struct Case {
    std::string method;
    std::string location;
    std::string content_type;  // empty: none
    std::string body;
  };
  // HEAD keeps the type but drops the body, while POST gets neither. The escaped row builds its
  // expectation with html_escape itself, so it shows only that the function is applied; the next
  // test checks the result by hand.
  const std::vector<Case> cases = {
      {"GET", "/docs/", html_type, "<a href=\"/docs/\">Found</a>.\n\n"},
      {"GET", "/a&b\"c/", html_type, "<a href=\"" + platform::html_escape("/a&b\"c/") + "\">Found</a>.\n\n"},
      {"HEAD", "/docs/", html_type, ""},
      {"POST", "/docs/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.location);
    CapturingWriter w;
    platform::Request r = test_support::make_request(c.method, "/docs");
    platform::redirect_found(w, r, c.location);
    EXPECT_EQ(w.status, 302);
    // Location carries the address as given; only the link in the body is escaped.
    EXPECT_EQ(header_or(w, "Location"), c.location);
    EXPECT_EQ(header_or(w, "Content-Type", ""), c.content_type);
    EXPECT_EQ(w.body, c.body);
  }
}

TEST(RedirectFound, EscapesTheAddressInTheLink) {
  CapturingWriter w;
  platform::Request r = test_support::make_request("GET", "/x");
  platform::redirect_found(w, r, "/a&b\"c/");
  const std::string prefix = "<a href=\"";
  const std::string suffix = "\">Found</a>.\n\n";
  // Both ends must match before the cut below, whose unsigned subtraction would wrap on a shorter
  // body.
  ASSERT_TRUE(w.body.starts_with(prefix) && w.body.ends_with(suffix)) << w.body;
  std::string address = w.body.substr(prefix.size(), w.body.size() - prefix.size() - suffix.size());
  // The last & starts the entity for the quote, whichever spelling is used.
  EXPECT_TRUE(address.starts_with("/a&amp;b&")) << address;
  // A bare quote would end the href attribute early.
  EXPECT_EQ(address.find('"'), std::string::npos) << address;
  EXPECT_EQ(header_or(w, "Content-Length"), std::to_string(w.body.size()));
}

}  // namespace file_serving_test
