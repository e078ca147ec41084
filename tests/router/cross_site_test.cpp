/*
 * Checks is_cross_site_request, which judges from the request's own host and its Origin and
 * Sec-Fetch-Site fields whether a page of another origin sent it. Each row builds a fresh POST
 * request, adds its fields and compares the verdict. A request with neither field counts as the
 * site's own, as command-line clients send neither.
 */
#include "router/cross_site.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace router {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(CrossSite, OriginAndFetchMetadataAgainstTheOwnHost) {
  struct Case {
    std::string label;
    std::string host;
    // A list of pairs and not a map, so that a row can give the same field twice.
    Fields fields;
    bool cross;
  };
  const std::vector<Case> cases = {
      {"no Origin (curl, scripts)", "localhost:3000", {}, false},
      {"same origin", "localhost:3000", {{"Origin", "http://localhost:3000"}}, false},
      {"same origin, the dashboard's fetch",
       "localhost:3000",
       {{"Origin", "http://localhost:3000"}, {"Sec-Fetch-Site", "same-origin"}},
       false},
      {"same origin, letter case differs", "LocalHost:3000", {{"Origin", "HTTP://localhost:3000"}}, false},
      {"same origin by address", "127.0.0.1:3000", {{"Origin", "http://127.0.0.1:3000"}}, false},
      {"same origin by IPv6 address", "[::1]:3000", {{"Origin", "http://[::1]:3000"}}, false},
      {"the default port left out", "example.org", {{"Origin", "http://example.org"}}, false},
      {"the default port given on one side", "example.org:80", {{"Origin", "http://example.org"}}, false},
      {"blanks around the Origin", "localhost:3000", {{"Origin", " http://localhost:3000\t"}}, false},
      {"typed by the user", "localhost:3000", {{"Sec-Fetch-Site", "none"}}, false},
      {"other host", "localhost:3000", {{"Origin", "http://evil.example:3000"}}, true},
      {"other port", "localhost:3000", {{"Origin", "http://localhost:8080"}}, true},
      {"the default port against another", "localhost:3000", {{"Origin", "http://localhost"}}, true},
      {"other scheme", "localhost:3000", {{"Origin", "https://localhost:3000"}}, true},
      {"an opaque origin", "localhost:3000", {{"Origin", "null"}}, true},
      {"a longer name", "localhost:3000", {{"Origin", "http://localhost:30000"}}, true},
      {"a subdomain", "example.org", {{"Origin", "http://a.example.org"}}, true},
      {"with a path", "localhost:3000", {{"Origin", "http://localhost:3000/"}}, true},
      {"with userinfo", "localhost:3000", {{"Origin", "http://u@localhost:3000"}}, true},
      {"garbage", "localhost:3000", {{"Origin", "localhost:3000"}}, true},
      {"empty", "localhost:3000", {{"Origin", ""}}, true},
      {"one of two Origin fields foreign",
       "localhost:3000",
       {{"Origin", "http://localhost:3000"}, {"Origin", "http://evil.example"}},
       true},
      {"no host of its own to compare with", "", {{"Origin", "http://localhost:3000"}}, true},
      {"Sec-Fetch-Site cross-site alone", "localhost:3000", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"Sec-Fetch-Site cross-site despite a matching Origin",
       "localhost:3000",
       {{"Origin", "http://localhost:3000"}, {"Sec-Fetch-Site", "cross-site"}},
       true},
      {"same-site is another origin",
       "localhost:3000",
       {{"Origin", "http://localhost:8080"}, {"Sec-Fetch-Site", "same-site"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The host is passed on its own, as the side that each Origin is compared with. In the row
    // where it is empty, nothing can match and the request counts as cross-site.
    platform::Request r = test_support::make_request("POST", "/extension", c.host);
    for (const auto& [name, value] : c.fields) r.headers.add(name, value);
    EXPECT_EQ(is_cross_site_request(r), c.cross);
  }
}

}  // namespace
}  // namespace router
