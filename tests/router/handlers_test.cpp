// The two API handlers against the fake docker CLI.
#include <gtest/gtest.h>

#include "router/route.hpp"
#include "support/test_support.hpp"

namespace router {
namespace {

using test_support::CaptureFd;
using test_support::CapturingWriter;
using test_support::make_request;
using test_support::ScopedEnv;
using test_support::TempDir;

// The PATH override lasts for the whole of each test, so the handlers find the fake docker CLI.
// Each test then steers that fake through its own FAKE_DOCKER_ variables.
class HandlersTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv path{"PATH", test_support::fake_path()};
};

TEST_F(HandlersTest, ServiceListIsTheJsonUnchanged) {
  // The single quotes belong to the listing line itself and must not reach the JSON: the text
  // before the space becomes the image, the text after it the name.
  ScopedEnv out("FAKE_DOCKER_OUTPUT", dir.write("ls", "'hello-world TempContainer'\n"));
  CaptureFd console(1);
  CapturingWriter w;
  platform::Request r = make_request("GET", "/service");
  GetServiceList(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"([{"image":"hello-world","name":"TempContainer"}])");
  // The handler sets no header: the server sniffs the type.
  EXPECT_TRUE(w.headers.empty());
}

TEST_F(HandlersTest, ExtensionPrintsTheRequestBytesAndAnswersTheId) {
  ScopedEnv log("FAKE_DOCKER_LOG", dir.path() + "/calls");
  CaptureFd console(1);
  CapturingWriter w;
  platform::Request r = make_request("POST", "/extension");
  PostService(w, r);
  // Taking the text here also restores standard output, so that failures reported by the checks
  // below are not swallowed by the capture.
  std::string printed = console.text();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "4f1e0c9bd2a84d6e8c3b7a5f90e1d2c3b4a5968778695a4b3c2d1e0f9a8b7c6d\n");
  // The order of the lines matters: first the bytes as decimal numbers, then the container with
  // its image before its name, then the command's arguments, where the name comes first.
  EXPECT_EQ(printed,
            "[123 34 105 109 97 103 101 34 58 34 104 101 108 108 111 45 119 111 114 108 100 34 44 34 110 97 109 "
            "101 34 58 34 84 101 109 112 67 111 110 116 97 105 110 101 114 34 125]\n"
            "container :  {hello-world TempContainer}\n"
            "[container run -d --name TempContainer hello-world]\n");
}

TEST_F(HandlersTest, ToolFailureAnswers500WithTheErrorText) {
  ScopedEnv fail("FAKE_DOCKER_EXIT", "125");
  struct Case {
    std::string said;  // the docker CLI's standard error, unset when empty
    std::string body;
  };
  // Without standard error the body is the exit status line alone. With it, the text follows that
  // line, and a newline is added at the end because the text has none.
  const std::vector<Case> cases = {
      {"", "exit status 125\n"},
      {"docker: Error response from daemon: Conflict.\nSee 'docker run --help'.",
       "exit status 125\ndocker: Error response from daemon: Conflict.\nSee 'docker run --help'.\n"},
  };
  for (const Case& c : cases) {
    // Both handlers must report a failure alike, so the two texts make four requests.
    for (bool create : {false, true}) {
      SCOPED_TRACE((create ? "POST " : "GET ") + c.said);
      ScopedEnv said("FAKE_DOCKER_STDERR", c.said);
      CaptureFd err(2);
      CaptureFd console(1);
      CapturingWriter w;
      platform::Request r = make_request(create ? "POST" : "GET", create ? "/extension" : "/service");
      if (create) {
        PostService(w, r);
      } else {
        GetServiceList(w, r);
      }
      EXPECT_EQ(w.status, 500);
      EXPECT_EQ(w.body, c.body);
      EXPECT_EQ(*w.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(*w.headers.get("X-Content-Type-Options"), "nosniff");
      // The failure is also logged to standard error. The check searches for the line, so other
      // text around it does no harm.
      EXPECT_NE(err.text().find("exit status 125\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace router
