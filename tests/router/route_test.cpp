#include "router/route.hpp"

#include <gtest/gtest.h>

#include <any>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace router {
namespace {

using test_support::CapturingWriter;
using test_support::make_request;

// A table with the service's two templates whose handlers only say which ran.
class RouteTableTest : public ::testing::Test {
 protected:
  // The handlers capture this and write to its members, so they are valid only while this fixture,
  // which owns the table, is alive.
  RouteTableTest() {
    // The method is registered in lower case on purpose: the table must still match GET, although
    // a request whose own method is get receives 405.
    table.Handle("/service", {"get"}, [this](platform::ResponseWriter& w, platform::Request& r) {
      ran = "list";
      seen_route = r.context.value(MatchedRouteKey{}) != nullptr;
      const std::any* vars = r.context.value(PathVarsKey{});
      // The null test has to come first, since the pointer is dereferenced next. The cast to a
      // reference throws if the value holds another type, so true means that a map is present and
      // empty.
      seen_vars = vars && std::any_cast<std::map<std::string, std::string>>(*vars).empty();
      w.write("L");
    });
    table.Handle("/extension", {"POST"}, [this](platform::ResponseWriter& w, platform::Request&) {
      ran = "create";
      w.write("C");
    });
  }

  // The request is taken by value, so whatever the table adds to it stays out of the caller's
  // copy.
  CapturingWriter serve(platform::Request r) {
    CapturingWriter w;
    table.Serve(w, r);
    return w;
  }

  RouteTable table{OwnHostNames{{"build-7", "api.example.org"}, {".lb.example.net"}}};
  // Empty means that no handler ran.
  std::string ran;
  bool seen_route = false;
  bool seen_vars = false;
};

// A request a route would serve passes the browser guard before its
// handler runs, and a refused one runs nothing; a miss, a redirect and a
// wrong method are answered whatever the Host or Origin.
TEST_F(RouteTableTest, OnlyWhatARouteServesIsGuarded) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string method;
    std::string target;
    std::string host;
    Fields fields;
    int status;
    std::string outcome;  // the handler that ran; for a 403, the answer
  };
  const std::string host_refused = "403 forbidden: unknown host; to serve it, add its name to CONTAINER_API_HOSTS\n";
  const std::string site_refused = "403 forbidden: cross-site request refused\n";
  const std::string foreign = "rebind.attacker.example:3000";
  const Fields rebound = {{"Origin", "http://rebind.attacker.example:3000"}, {"Sec-Fetch-Site", "same-origin"}};
  const Fields evil = {{"Origin", "http://evil.example"}};
  const std::vector<Case> cases = {
      {"GET", "/service", foreign, {}, 403, host_refused},
      {"POST", "/extension", foreign, rebound, 403, host_refused},
      {"GET", "/service?x=1", "api.example.org.attacker.example", {}, 403, host_refused},
      {"POST", "/extension", "localhost:3000", evil, 403, site_refused},
      {"GET", "/service", "localhost:3000", evil, 200, "list"},
      {"POST", "/extension", "localhost:3000", {}, 200, "create"},
      {"POST", "/extension", "eu.lb.example.net:3000", {}, 200, "create"},
      {"GET", "/nowhere", foreign, rebound, 404, ""},
      {"POST", "/nowhere", "localhost:3000", evil, 404, ""},
      {"GET", "//service", foreign, {}, 301, ""},
      {"PUT", "/service", foreign, {}, 405, ""},
      {"POST", "/service", "localhost:3000", evil, 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " for Host " + c.host);
    ran.clear();
    platform::Request r = make_request(c.method, c.target, c.host);
    for (const auto& [name, value] : c.fields) r.headers.add(name, value);
    CapturingWriter w = serve(r);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(ran, "");
      EXPECT_EQ(w.body, c.outcome);
    } else {
      EXPECT_EQ(ran, c.outcome);
    }
  }
}

TEST_F(RouteTableTest, Dispatch) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string ran;
    std::string location;  // for 301
  };
  // Methods match exactly, so HEAD is not served by the GET route. Paths are matched decoded:
  // /%73ervice is /service, but /service%2F becomes /service/ and is a miss. A path that needs
  // cleaning is redirected before it is matched, even if it leads to no route. The redirect keeps
  // the query, even a bare question mark, and a trailing slash. It escapes what needs it, so the
  // space becomes %20, while %3F stays escaped because a plain question mark would start a query.
  const std::vector<Case> cases = {
      {"GET", "/service", 200, "list", ""},
      {"GET", "/service?x=1", 200, "list", ""},
      {"GET", "/%73ervice", 200, "list", ""},
      {"POST", "/extension", 200, "create", ""},
      {"HEAD", "/service", 405, "", ""},
      {"POST", "/service", 405, "", ""},
      {"OPTIONS", "/service", 405, "", ""},
      {"get", "/service", 405, "", ""},
      {"GET", "/extension", 405, "", ""},
      {"PUT", "/extension", 405, "", ""},
      {"GET", "/Service", 404, "", ""},
      {"GET", "/service/", 404, "", ""},
      {"GET", "/services", 404, "", ""},
      {"GET", "/", 404, "", ""},
      {"GET", "/service%2F", 404, "", ""},
      {"GET", "//service", 301, "", "/service"},
      {"GET", "/x/../service", 301, "", "/service"},
      {"GET", "/service/.", 301, "", "/service"},
      {"GET", "/x/../service?a=b", 301, "", "/service?a=b"},
      {"GET", "/x/../service?", 301, "", "/service?"},
      {"POST", "//extension", 301, "", "/extension"},
      {"GET", "/./service/", 301, "", "/service/"},
      {"GET", "/../a b/%3F/", 301, "", "/a%20b/%3F/"},
      {"GET", "/a/..//\xc3\xa9", 301, "", "/%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ran.clear();
    CapturingWriter w = serve(make_request(c.method, c.target));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(ran, c.ran);
    // No answer carries Allow, not even a 405.
    EXPECT_FALSE(w.headers.contains("Allow"));
    if (c.status == 301) {
      ASSERT_NE(w.headers.get("Location"), nullptr);
      EXPECT_EQ(*w.headers.get("Location"), c.location);
      EXPECT_EQ(w.body, "");
    } else {
      EXPECT_FALSE(w.headers.contains("Location"));
    }
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n");
      EXPECT_EQ(*w.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(*w.headers.get("X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 405) {
      EXPECT_EQ(w.body, "");
    }
  }
}

// Neither template has variables, yet the context must still hold a map for them, so a handler can
// read it without a special case.
TEST_F(RouteTableTest, MatchedHandlerSeesRouteAndEmptyVariables) {
  serve(make_request("GET", "/service"));
  EXPECT_TRUE(seen_route);
  EXPECT_TRUE(seen_vars);
}

// The path is cleaned from /a/../service to /service and put behind the scheme and authority of
// the request target, with the query kept.
TEST_F(RouteTableTest, RedirectKeepsSchemeAndHostOfAnAbsoluteTarget) {
  platform::Request r = make_request("GET", "/a/../service?q");
  r.form = platform::TargetForm::absolute;
  r.scheme = "http";
  r.authority = "example.test:8080";
  CapturingWriter w = serve(r);
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(*w.headers.get("Location"), "http://example.test:8080/service?q");
}

// The target has no path, so cleaning gives the root. No scheme is known either, so Location
// starts with two slashes and the authority.
TEST_F(RouteTableTest, ConnectToHostAndPortRedirectsToItsRoot) {
  platform::Request r = make_request("CONNECT", "");
  r.form = platform::TargetForm::authority;
  r.target = r.authority = "example.test:443";
  r.path.clear();
  CapturingWriter w = serve(r);
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(*w.headers.get("Location"), "//example.test:443/");
}

}  // namespace
}  // namespace router
