/*
 * Runs StaticFileServer over a real temporary directory and checks which requests it answers and
 * which it passes to the next layer. That next layer is a handler that sets a flag and writes
 * nothing, so a captured status of 0 means that the request went on. StaticFiles builds a new
 * layer for each call of serve, while RememberedMisses and KeptOpen keep one layer across requests
 * and count its opens by path. Their tests depend on the order of requests and changes on disk,
 * because what the layer remembers comes from the requests before. Counts of open descriptors show
 * what is held open and that the rest was closed.
 */
#include "middleware/static_file_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/capture_fd.hpp"
#include "support/test_support.hpp"
#include "support/no_descriptors_left.hpp"

namespace middleware {
namespace {

using test_support::CapturingWriter;

using test_support::open_descriptor_count;

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("public/service", "file named service");
    dir_.write("public/index.html", "<p>home</p>");
    dir_.write("public/x", "x under public");
    dir_.write("public/style.css", "body { color: red }");
    dir_.write("public/docs/a.txt", "a");
    // A directory bearing the name of the index file: it cannot be served as a page, so /sub/ has
    // to go on.
    dir_.mkdir("public/sub/index.html");
    dir_.mkdir("public/sp ace");
    // The question mark is part of the name. A redirect has to write it as %3F, or the client
    // would take the rest as a query.
    dir_.mkdir("public/q?dir");
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here. A
    // layer that opened it that way would hang the test instead of passing the request on.
    ASSERT_EQ(::mkfifo((dir_.path() + "/public/fifo").c_str(), 0600), 0);
  }

  // Serves one request through the file layer and a next layer that marks
  // that it ran and counts the descriptors open while it runs.
  CapturingWriter serve(const std::string& root, const std::string& method, const std::string& target,
                        bool& reached_next, FileOpener opener = open_for_reading) {
    MiddlewareChain chain;
    chain.Use(std::make_unique<StaticFileServer>(root, "index.html", platform::MimeTypes(), std::move(opener)));
    chain.AppendHandler([this, &reached_next](platform::ResponseWriter&, platform::Request&) {
      reached_next = true;
      // Counted while the next layer runs, since a count taken after Serve could not tell whether
      // a file was closed before or after the handler.
      descriptors_at_next_ = open_descriptor_count();
    });
    // The layer's own descriptors (its watch on root) stay open throughout.
    descriptors_with_layer_ = open_descriptor_count();
    CapturingWriter w;
    platform::Request r = test_support::make_request(method, target);
    reached_next = false;
    chain.Serve(w, r);
    return w;
  }

  std::string root() const { return dir_.path() + "/public"; }

  test_support::TempDir dir_;
  // Both counts start at -1, which no real count can equal, so a value that was not measured
  // cannot pass for one.
  int descriptors_at_next_ = -1;
  int descriptors_with_layer_ = -1;
};

// GET and HEAD are matched exactly, so "get" and "Head" go on like POST. Dot segments, plain or
// encoded, do not climb above root: /../x is public/x. A directory without a final slash is
// redirected to the same path with one, escaped again and without the query. With the slash its
// index is served, and without a usable index the request goes on. A slash after a file name still
// serves the file, but /style.css/ gets the plain text type.
TEST_F(StaticFiles, AnswersFromFilesOrPassesOn) {
  struct FileCase {
    std::string method;
    std::string target;
    bool next;  // the request went on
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
  // Taken before any layer exists. Each chain is destroyed when serve returns, its watch included,
  // so the count has to be back at this value after the loop.
  const int descriptors = open_descriptor_count();
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    bool reached_next = false;
    const CapturingWriter w = serve(root(), c.method, c.target, reached_next);
    EXPECT_EQ(reached_next, c.next);
    // Files looked at are closed before the request goes on.
    if (reached_next) {
      EXPECT_EQ(descriptors_at_next_, descriptors_with_layer_);
    }
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    // An empty expected type means that the header is not checked, which is the case for files
    // without an extension and for requests that went on.
    if (!c.content_type.empty()) {
      ASSERT_NE(w.headers.get("Content-Type"), nullptr);
      EXPECT_EQ(*w.headers.get("Content-Type"), c.content_type);
    }
    const std::string* location = w.headers.get("Location");
    // A missing header compares as an empty string, so the rows without a redirect also fail if a
    // Location turns up.
    EXPECT_EQ(location != nullptr ? *location : "", c.location);
  }
  // Every file opened on the way was closed again.
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

// A HEAD answer has an empty body, yet its Content-Length must be the one GET sends, so it has to
// come from the file and not from the bytes written.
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

// Building the layer on a directory that does not exist must succeed. The headers have to be empty
// as well, or a route would start its answer with leftovers of the file layer.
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

// The texts of the time-stamped lines in err ("yyyy/mm/dd hh:mm:ss TEXT").
std::vector<std::string> stamped_texts(const std::string& err) {
  // Static, so that the pattern is compiled once and not at each call.
  static const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    // Text after the last newline counts as a line too. If the text ends in a newline, start
    // reaches err.size() and no empty line is added.
    if (end == std::string::npos) end = err.size();
    std::smatch m;
    const std::string line = err.substr(start, end - start);
    // A line without a time stamp is kept and marked, so that it makes the comparison with the
    // expected lines fail instead of disappearing.
    out.push_back(std::regex_match(line, m, stamped) ? std::string(m[1]) : "unstamped: " + line);
    start = end + 1;
  }
  return out;
}

// The error decides the answer. ENOENT, ENOTDIR, EACCES and ELOOP let the request go on in
// silence. EMFILE, ENFILE and ENOMEM give 503 with Retry-After, and EIO gives 500, each with one
// line on standard error. A missing name goes on even under EMFILE, so running out of descriptors
// does not take the routes down with the files. The path in the diagnostic is escaped, so a
// newline in it cannot split the line.
TEST_F(StaticFiles, OpenFailuresOfTheServersOwnAreAnsweredOthersPassOn) {
  struct FaultCase {
    std::string label;
    int error;
    std::string target;
    bool index_only;  // only opening an index file fails
    int status;       // 0: the request went on
    std::string diagnostic;
  };
  const std::string r = root();
  const std::vector<FaultCase> cases = {
      {"no such file", ENOENT, "/x", false, 0, ""},
      {"not a directory", ENOTDIR, "/x", false, 0, ""},
      {"permission denied", EACCES, "/x", false, 0, ""},
      {"too many links", ELOOP, "/x", false, 0, ""},
      {"no descriptor left", EMFILE, "/x", false, 503, "http: cannot open " + r + "/x: too many open files"},
      {"no descriptor left in the system", ENFILE, "/x", false, 503,
       "http: cannot open " + r + "/x: too many open files in system"},
      {"no memory left", ENOMEM, "/x", false, 503, "http: cannot open " + r + "/x: cannot allocate memory"},
      // Without a descriptor the file layer still knows a name that names
      // nothing, and lets the routes answer it.
      {"no descriptor left for a missing file", EMFILE, "/missing", false, 0, ""},
      {"no descriptor left below a file", EMFILE, "/x/y", false, 0, ""},
      {"an I/O error", EIO, "/x", false, 500, "http: cannot open " + r + "/x: input/output error"},
      {"the index of a directory", EMFILE, "/", true, 503,
       "http: cannot open " + r + "/index.html: too many open files"},
      {"no descriptor left for a missing index", EMFILE, "/docs/", true, 0, ""},
      {"a missing index", ENOENT, "/docs/", true, 0, ""},
      {"a name that would break the line", EIO, "/a%0A%1B%C2%9Bb", false, 500,
       "http: cannot open " + r + "/a\\x0a\\x1b\\u{009b}b: input/output error"},
  };
  const int descriptors = open_descriptor_count();
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Fails the way open does, with -1 and the reason in errno. With index_only set, other paths
    // are really opened, so the request for a directory gets as far as its index before it fails.
    auto failing = [&c](const std::string& path) {
      if (c.index_only && !path.ends_with("/index.html")) return open_for_reading(path);
      errno = c.error;
      return -1;
    };
    test_support::CaptureFd err(STDERR_FILENO);
    bool reached_next = false;
    const CapturingWriter w = serve(root(), "GET", c.target, reached_next, failing);
    const std::vector<std::string> lines = stamped_texts(err.text());
    EXPECT_EQ(reached_next, c.status == 0);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 0) {
      // The message is evaluated only when the expectation fails, which means that lines is not
      // empty, so front() has an element to return.
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    EXPECT_EQ(lines, std::vector<std::string>{c.diagnostic});
    ASSERT_NE(w.headers.get("Content-Type"), nullptr);
    EXPECT_EQ(*w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(w.body.starts_with(std::to_string(c.status) + " ")) << w.body;
    EXPECT_TRUE(w.body.ends_with("\n"));
    const std::string* retry = w.headers.get("Retry-After");
    // The word for a missing header keeps it apart from one that is present but empty. Retry-After
    // belongs to 503 alone, so the 500 row must not have it.
    EXPECT_EQ(retry != nullptr ? *retry : "<absent>", c.status == 503 ? "1" : "<absent>");
  }
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

// One file layer kept across requests, as the server keeps it, with an
// opener that counts the paths it was asked to open.
class RememberedMisses : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("public/x", "x under public");
    dir_.write("public/docs/a.txt", "a");
    // The layer lives in chain_, a member of the same fixture as the counters, so the pointer that
    // the opener captures stays valid for as long as requests are served.
    chain_.Use(std::make_unique<StaticFileServer>(root(), "index.html", platform::MimeTypes(),
                                                  [this](const std::string& path) {
                                                    // Counted before the attempt, so opens that fail are
                                                    // included. The tests on misses rely on that.
                                                    ++opened_[path];
                                                    return open_for_reading(path);
                                                  }));
    chain_.AppendHandler([this](platform::ResponseWriter&, platform::Request&) { reached_next_ = true; });
  }

  // The status of GET target: 0 when it went on to the routes.
  int get(const std::string& target) {
    CapturingWriter w;
    platform::Request r = test_support::make_request("GET", target);
    reached_next_ = false;
    chain_.Serve(w, r);
    // Ties the two signs together for each request: either the layer answered and the handler did
    // not run, or it ran and nothing was written.
    EXPECT_EQ(reached_next_, w.status == 0) << target;
    return w.status;
  }

  // How often the file layer opened the file name under root.
  int opened(const std::string& name) { return opened_[root() + "/" + name]; }
  std::string root() const { return dir_.path() + "/public"; }
  std::string at(const std::string& name) const { return root() + "/" + name; }

  test_support::TempDir dir_;
  MiddlewareChain chain_;
  bool reached_next_ = false;
  std::map<std::string, int> opened_;
};

// Goes through four ways in which a name can appear in root. Three requests for the missing name,
// one of them with a query, cost one open between them. After the change the next request must
// open again and find the new entry, so the count ends at exactly 2. A directory counts as an
// appearance too and is answered with a redirect.
TEST_F(RememberedMisses, AMissNeedsNoOpenUntilTheNameAppears) {
  struct Appearance {
    const char* label;
    std::function<void(const std::string& path)> make;
    int status;
  };
  const std::string outside = dir_.path() + "/outside";
  const std::vector<Appearance> appearances = {
      {"file written", [this](const std::string& path) { dir_.write(path.substr(dir_.path().size() + 1), "new"); },
       200},
      {"file renamed into root",
       [&outside, this](const std::string& path) {
         // The file is written outside root first, so the rename is the one event that root sees.
         dir_.write("outside", "new");
         ASSERT_EQ(::rename(outside.c_str(), path.c_str()), 0);
       },
       200},
      {"directory made", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, 302},
      {"symbolic link to a file made", [](const std::string& path) { ASSERT_EQ(::symlink("x", path.c_str()), 0); },
       200},
  };
  for (std::size_t i = 0; i < appearances.size(); ++i) {
    const Appearance& a = appearances[i];
    SCOPED_TRACE(a.label);
    // Each row has a name of its own, service0 to service3, so its count of opens starts at zero.
    const std::string name = "service" + std::to_string(i);
    EXPECT_EQ(get("/" + name), 0);
    EXPECT_EQ(get("/" + name), 0);
    EXPECT_EQ(get("/" + name + "?q=1"), 0);
    EXPECT_EQ(opened(name), 1) << "a remembered miss was opened again";
    a.make(at(name));
    EXPECT_EQ(get("/" + name), a.status);
    EXPECT_EQ(opened(name), 2);
  }
}

// The first request fails because "no" is missing from root, and that one name is what is
// remembered. It settles /no/other and /no as well, which were not asked for before. Writing the
// page creates the directories above it, so "no" appears in root and the memory of it has to go.
TEST_F(RememberedMisses, APathBelowAMissingNameNeedsNoOpenEither) {
  EXPECT_EQ(get("/no/such/page"), 0);
  EXPECT_EQ(get("/no/such/page"), 0);
  EXPECT_EQ(get("/no/other"), 0);
  EXPECT_EQ(get("/no"), 0);
  EXPECT_EQ(opened("no/such/page"), 1);
  // Neither path reached the opener. Looking up a path that is not in the map yields a count of
  // zero.
  EXPECT_EQ(opened("no/other") + opened("no"), 0);
  dir_.write("public/no/such/page", "found");
  EXPECT_EQ(get("/no/such/page"), 200);
  EXPECT_EQ(get("/no"), 302);
}

TEST_F(RememberedMisses, DeletedFilesDanglingLinksAndDeepPathsAreOpenedEveryTime) {
  // A file deleted goes to the routes at once.
  EXPECT_EQ(get("/x"), 200);
  // The file was served just before, so the layer may still hold it open. The removal must be
  // noticed all the same, or a deleted file would go on being served.
  ASSERT_EQ(::unlink(at("x").c_str()), 0);
  EXPECT_EQ(get("/x"), 0);

  // A link whose target is missing is not remembered: the target may appear
  // with no change in root.
  ASSERT_EQ(::symlink("../target", at("link").c_str()), 0);
  EXPECT_EQ(get("/link"), 0);
  EXPECT_EQ(get("/link"), 0);
  EXPECT_EQ(opened("link"), 2);
  dir_.write("target", "target outside root");
  EXPECT_EQ(get("/link"), 200);

  // Below root, every request opens.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/docs/missing"), 0);
  // Three requests, three opens: the miss lies in docs, and the memory holds for names directly in
  // root. The file written next is found for that reason, without a change to root itself.
  EXPECT_EQ(opened("docs/missing"), 3);
  dir_.write("public/docs/missing", "now here");
  EXPECT_EQ(get("/docs/missing"), 200);
}

// A request for / and one for /index.html lead to the same file name in root, so they share one
// remembered miss: three requests and one open. When the file appears, both have to find it.
TEST_F(RememberedMisses, AMissingIndexOfRootIsRememberedUntilItAppears) {
  EXPECT_EQ(get("/"), 0);
  EXPECT_EQ(get("/"), 0);
  EXPECT_EQ(get("/index.html"), 0);
  EXPECT_EQ(opened("index.html"), 1);
  dir_.write("public/index.html", "<p>home</p>");
  EXPECT_EQ(get("/"), 200);
  EXPECT_EQ(get("/index.html"), 200);
}

// The path of root now leads to another directory than the one the layer began with. What was
// remembered of the old directory must not be used for the new one, so /nothing is found there and
// /x, which stayed in the old one, is missing.
TEST_F(RememberedMisses, ARootPutInThePlaceOfAnotherIsOpenedAgain) {
  EXPECT_EQ(get("/nothing"), 0);
  EXPECT_EQ(get("/nothing"), 0);
  EXPECT_EQ(opened("nothing"), 1);
  ASSERT_EQ(::rename(root().c_str(), (dir_.path() + "/old").c_str()), 0);
  dir_.write("public/nothing", "in the new root");
  EXPECT_EQ(get("/nothing"), 200);
  EXPECT_EQ(get("/x"), 0);
  ASSERT_EQ(::unlink(at("nothing").c_str()), 0);
  // The memory is off for good: every request opens.
  EXPECT_EQ(get("/nothing"), 0);
  EXPECT_EQ(get("/nothing"), 0);
  // One open came from the first two requests, one found the file in the new root, and the two
  // requests after the unlink took one each, since the second miss was no longer remembered.
  EXPECT_EQ(opened("nothing"), 4);
}

TEST_F(RememberedMisses, ManyDistinctMissesStayCorrect) {
  // More than twice what the memory can hold, so it has to give up names on the way.
  const int misses = static_cast<int>(platform::AbsentNames::default_capacity) * 2 + 3;
  for (int i = 0; i < misses; ++i) EXPECT_EQ(get("/m" + std::to_string(i)), 0);
  // The last names are remembered, and each one that appears is served.
  EXPECT_EQ(get("/m" + std::to_string(misses - 1)), 0);
  EXPECT_EQ(opened("m" + std::to_string(misses - 1)), 1);
  // Takes a name from the start, the middle and the end. Whether the layer still remembers a name
  // or has forgotten it, a file that appears under it must be served.
  for (const int i : {0, misses / 2, misses - 1}) {
    const std::string name = "m" + std::to_string(i);
    dir_.write("public/" + name, "x");
    EXPECT_EQ(get("/" + name), 200) << name;
  }
}

// The same layer, for files that exist: one directly in root stays open.
class KeptOpen : public RememberedMisses {
 protected:
  // GET target as the routes would see it: the status and the body.
  std::pair<int, std::string> fetch(const std::string& target) {
    // Returns 0 and an empty body when the request went on. Unlike get, it leaves reached_next_ to
    // the caller.
    CapturingWriter w;
    platform::Request r = test_support::make_request("GET", target);
    reached_next_ = false;
    chain_.Serve(w, r);
    return {w.status, w.body};
  }

  // Lets the layer take the changes that writing files made: a remembered
  // miss asked again looks at the watch.
  void settle() {
    // Call this after writing files and before counting. Otherwise the layer could meet those
    // changes in the middle of the test and drop the files it had just kept.
    EXPECT_EQ(get("/never-there"), 0);
    EXPECT_EQ(get("/never-there"), 0);
  }
};

TEST_F(KeptOpen, AFileInRootIsOpenedOnceAndAnyChangeIsSeenAtTheNextRequest) {
  using Answer = std::pair<int, std::string>;
  // Two requests and one open: the second answer comes from the descriptor kept by the first.
  EXPECT_EQ(fetch("/x"), Answer(200, "x under public"));
  EXPECT_EQ(fetch("/x"), Answer(200, "x under public"));
  EXPECT_EQ(opened("x"), 1);

  // Written in place, the same file is read as it is now, size and all,
  // without an open.
  dir_.write("public/x", "longer than it was before");
  EXPECT_EQ(fetch("/x"), Answer(200, "longer than it was before"));
  dir_.write("public/x", "short");
  EXPECT_EQ(fetch("/x"), Answer(200, "short"));
  EXPECT_EQ(opened("x"), 1);

  // The rows build on one another, so their order matters: the file renamed in by the first is the
  // one whose mode changes in the second and which the fourth deletes.
  struct Change {
    const char* label;
    std::function<void()> make;
    Answer answer;
  };
  const std::string other = dir_.path() + "/other";
  const std::vector<Change> changes = {
      {"another file renamed over it",
       [&] {
         // Written outside root, so that the change seen there is the rename over x.
         dir_.write("other", "renamed in");
         ASSERT_EQ(::rename(other.c_str(), at("x").c_str()), 0);
       },
       {200, "renamed in"}},
      {"its mode changed", [&] { ASSERT_EQ(::chmod(at("x").c_str(), 0640), 0); }, {200, "renamed in"}},
      {"a file beside it made", [&] { dir_.write("public/beside", "b"); }, {200, "renamed in"}},
      {"deleted and made a directory",
       [&] {
         ASSERT_EQ(::unlink(at("x").c_str()), 0);
         ASSERT_EQ(::mkdir(at("x").c_str(), 0755), 0);
       },
       {302, "<a href=\"/x/\">Found</a>.\n\n"}},
      {"the directory removed", [&] { ASSERT_EQ(::rmdir(at("x").c_str()), 0); }, {0, ""}},
  };
  // The count starts at 1 and each of the five changes adds exactly one open, so it ends at 6.
  // This holds even for the file made beside x: a change in root makes the layer open x again
  // although x itself is the same.
  int opens = opened("x");
  for (const Change& c : changes) {
    SCOPED_TRACE(c.label);
    c.make();
    EXPECT_EQ(fetch("/x"), c.answer);
    EXPECT_EQ(opened("x"), ++opens) << "a change in root did not make the next request open";
  }
}

// Each round asks for a file below root, a directory without an index, root itself and the index
// by name. Three rounds make six requests for index.html, which share one open.
TEST_F(KeptOpen, OnlyRegularFilesDirectlyInRootAreKept) {
  dir_.write("public/index.html", "<p>home</p>");
  settle();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(get("/docs/a.txt"), 200);
    EXPECT_EQ(get("/docs/"), 0);
    EXPECT_EQ(get("/"), 200);
    EXPECT_EQ(get("/index.html"), 200);
  }
  // Below root every request opens; root's index is one file in root.
  EXPECT_EQ(opened("docs/a.txt"), 3);
  EXPECT_EQ(opened("index.html"), 1);
  // The directory itself is not kept: each of the three requests for / opens it, and the index
  // alone comes from a descriptor already open.
  EXPECT_EQ(opened_[root() + "/"], 3);
}

TEST_F(KeptOpen, ManyFilesKeepABoundedNumberOpenAndAllAreServed) {
  // Four files more than can be kept, so that both kinds occur: files that stay open and files
  // that find no room.
  const std::size_t files = platform::KeptFiles::default_capacity + 4;
  for (std::size_t i = 0; i < files; ++i) dir_.write("public/f" + std::to_string(i), std::to_string(i));
  settle();
  // Taken after settle, with the layer's own descriptors already in it, so that any growth from
  // here on is due to kept files.
  const int before = open_descriptor_count();
  const auto kept = static_cast<int>(platform::KeptFiles::default_capacity);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < files; ++i) {
      EXPECT_EQ(fetch("/f" + std::to_string(i)), std::make_pair(200, std::to_string(i)));
    }
  }
  EXPECT_EQ(open_descriptor_count(), before + kept);
  // The first ones were kept, the rest are opened at each request.
  EXPECT_EQ(opened("f0"), 1);
  // Once in each round. A full store does not give up an older file for a newer one, or f0 would
  // have been opened again as well.
  EXPECT_EQ(opened("f" + std::to_string(files - 1)), 2);
  // A change in root closes every kept file once a request for one sees it,
  // and that file is kept again.
  dir_.write("public/new", "n");
  EXPECT_EQ(get("/f1"), 200);
  // Dropping the old descriptors happens at the request and not at the change. Afterwards f1 is
  // the one file held open, although f1 itself was not modified.
  EXPECT_EQ(open_descriptor_count(), before + 1);
  EXPECT_EQ(opened("f1"), 2);
}

// The process really out of descriptors: every one below a lowered limit is
// taken, so opening the file fails with EMFILE.
TEST_F(StaticFiles, OutOfDescriptorsIsA503UntilOneIsFree) {
  // Everything that needs a descriptor of its own is made first.
  MiddlewareChain chain;
  // Made while descriptors can still be had, because the layer takes one of its own for its watch
  // on root.
  chain.Use(std::make_unique<StaticFileServer>(root(), "index.html", platform::MimeTypes()));
  bool reached_next = false;
  chain.AppendHandler([&reached_next](platform::ResponseWriter&, platform::Request&) { reached_next = true; });
  test_support::CaptureFd err(STDERR_FILENO);

  // From here until give_back the results are only collected and the checks wait, apart from the
  // one on lowering the limit. An assertion that left the test in between would do so with the
  // process still short of descriptors.
  test_support::NoDescriptorsLeft none;
  ASSERT_TRUE(none.lowered());
  const int open_error = none.error();
  CapturingWriter exhausted;
  platform::Request r = test_support::make_request("GET", "/index.html");
  chain.Serve(exhausted, r);
  // The flag is not cleared before the second request. A handler that ran for the first one would
  // be caught by the check on this copy, so the next copy can be relied on.
  const bool exhausted_went_on = reached_next;
  CapturingWriter missing;
  platform::Request to_routes = test_support::make_request("GET", "/missing");
  chain.Serve(missing, to_routes);
  const bool missing_went_on = reached_next;
  reached_next = false;
  // One descriptor given back is enough for the next request.
  none.free_one();
  CapturingWriter served;
  // The same request once more, now with one descriptor free. A failure must not be remembered
  // like a missing file, or this one would go on to the routes.
  chain.Serve(served, r);
  ASSERT_TRUE(none.give_back());

  // Confirms that the shortage was real and of the expected kind. Without it a 503 for some other
  // reason would pass the test.
  ASSERT_EQ(open_error, EMFILE);
  EXPECT_FALSE(exhausted_went_on);
  EXPECT_TRUE(missing_went_on) << "a name without a file did not reach the routes";
  EXPECT_FALSE(reached_next);
  EXPECT_EQ(exhausted.status, 503);
  ASSERT_NE(exhausted.headers.get("Retry-After"), nullptr);
  EXPECT_EQ(*exhausted.headers.get("Retry-After"), "1");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "<p>home</p>");
  // One line for three requests: the missing name and the file that was served leave nothing on
  // standard error.
  EXPECT_EQ(stamped_texts(err.text()),
            std::vector<std::string>{"http: cannot open " + root() + "/index.html: too many open files"});
}

}  // namespace
}  // namespace middleware
