#include "router/browser_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace router {
namespace {

using test_support::CapturingWriter;
using test_support::make_request;

// A request passes only when its Host names this machine, so that a page
// whose name is pointed at this machine's address reads and starts nothing
// through its visitors' browsers; such a page's GET carries no field that
// tells a browser apart, so the rule holds for curl and scripts too. A POST
// must also come from no other site: other methods, and a POST with a
// matching Origin or none, pass.
TEST(BrowserGuard, ForeignHostsAndCrossSitePostsAreRefused) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string method;
    std::string host;
    Fields fields;
    std::string refusal;  // empty: the request passes
  };
  const std::string host_refused = "403 forbidden: unknown host; to serve it, add its name to CONTAINER_API_HOSTS\n";
  const std::string site_refused = "403 forbidden: cross-site request refused\n";
  const Fields rebound = {{"Origin", "http://rebind.attacker.example:3000"}, {"Sec-Fetch-Site", "same-origin"}};
  const std::vector<Case> cases = {
      {"POST", "rebind.attacker.example:3000", rebound, host_refused},
      {"GET", "rebind.attacker.example:3000", {{"Sec-Fetch-Site", "same-origin"}}, host_refused},
      {"GET", "rebind.attacker.example:3000", {{"Origin", "http://rebind.attacker.example:3000"}}, host_refused},
      // What a rebound http:// page's own GET sends, and a script alike.
      {"GET", "rebind.attacker.example:3000", {{"Accept", "*/*"}}, host_refused},
      {"POST", "rebind.attacker.example:3000", {}, host_refused},
      {"GET", "api.example.org.attacker.example", {}, host_refused},
      {"GET", "", {}, host_refused},
      {"GET", "", {{"Sec-Fetch-Site", "none"}}, host_refused},
      {"GET", "localhost:3000", {{"Sec-Fetch-Site", "same-origin"}}, ""},
      {"GET", "localhost", {}, ""},
      {"GET", "127.0.0.1:3000", {{"Sec-Fetch-Site", "same-origin"}}, ""},
      {"GET", "[::1]:3000", {}, ""},
      {"POST", "BUILD-7.:3000", {{"Origin", "http://BUILD-7.:3000"}}, ""},
      {"GET", "api.example.org", {}, ""},
      {"POST", "eu.lb.example.net:3000", {}, ""},
      // The Origin rule for a POST, for a Host of this machine.
      {"POST", "localhost:3000", {{"Origin", "http://build-7:3000"}}, site_refused},
      {"POST", "localhost:3000", {{"Origin", "http://evil.example"}}, site_refused},
      {"POST", "localhost:3000", {{"Origin", "null"}}, site_refused},
      {"POST", "localhost:3000", {{"Origin", "http://localhost:3000"}}, ""},
      {"POST", "localhost:3000", {}, ""},
      {"GET", "localhost:3000", {{"Origin", "http://evil.example"}}, ""},
  };
  const OwnHostNames own{{"build-7", "api.example.org"}, {".lb.example.net"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " for Host " + c.host);
    platform::Request r = make_request(c.method, "/service", c.host);
    for (const auto& [name, value] : c.fields) r.headers.add(name, value);
    CapturingWriter w;
    const bool refused = refuse_foreign_request(w, r, own);
    EXPECT_EQ(refused, !c.refusal.empty());
    if (refused) {
      EXPECT_EQ(w.status, 403);
      EXPECT_EQ(w.body, c.refusal);
      ASSERT_NE(w.headers.get("Content-Type"), nullptr);
      EXPECT_EQ(*w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      // A request that passes is left to its route untouched.
      EXPECT_EQ(w.status_calls, 0);
      EXPECT_EQ(w.body, "");
      EXPECT_TRUE(w.headers.empty());
    }
  }
}

}  // namespace
}  // namespace router
