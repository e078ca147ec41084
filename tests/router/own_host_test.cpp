/*
 * Checks how a Host is judged to name this machine and how a request is recognised as a browser's.
 * The first two tests run tables of inputs against fixed expectations. The last one asks the
 * operating system for the real host name and feeds the looked-up names back into the same
 * comparison, so lookup and comparison must agree on one form.
 */
#include "router/own_host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace router {
namespace {

TEST(OwnHost, NamesThisMachine) {
  // These names are in lower case without a final dot, and the Host is brought to that form:
  // Build-7.Lab.Example.:3000 loses its port and dot, is lowered and matches the second name.
  const OwnHostNames own{{"build-7", "build-7.lab.example"}};
  struct Case {
    std::string host;
    bool ours;
  };
  // An address literal passes even when it is not loopback, such as 10.1.2.3. A name must match
  // whole or end in .localhost after a non-empty label, so notlocalhost and .localhost fail. The
  // parent domain lab.example is not enough, nor are brackets around something that is no IPv6
  // address.
  const std::vector<Case> cases = {
      {"localhost", true},
      {"localhost:3000", true},
      {"LOCALHOST:3000", true},
      {"localhost.:3000", true},
      {"dashboard.localhost:3000", true},
      {"a.b.localhost", true},
      {"127.0.0.1:3000", true},
      {"10.1.2.3", true},
      {"[::1]:3000", true},
      {"[fe80::1]", true},
      {"build-7:3000", true},
      {"Build-7.Lab.Example.:3000", true},
      {"rebind.attacker.example:3000", false},
      {"localhost.attacker.example", false},
      {"notlocalhost:3000", false},
      {".localhost", false},
      {"build-7.attacker.example", false},
      {"lab.example", false},
      {"127.0.0.1.attacker.example", false},
      {"[v1.fe]:3000", false},
      {"", false},
      {"local host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(names_this_machine(c.host, own), c.ours);
  }
  // Without names of its own only localhost and addresses are this machine.
  EXPECT_FALSE(names_this_machine("build-7", OwnHostNames{}));
  EXPECT_TRUE(names_this_machine("localhost", OwnHostNames{}));
}

TEST(OwnHost, BrowserRequestsCarryOriginOrFetchMetadata) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> fields;
    bool browser;
  };
  // One of the fields is enough, whatever the case of its name, and an Origin of null counts too.
  // Names must match in full: Sec-Fetch and Original do not.
  const std::vector<Case> cases = {
      {"curl", {{"User-Agent", "curl/8"}, {"Accept", "*/*"}}, false},
      {"no fields", {}, false},
      {"Origin", {{"Origin", "http://localhost:3000"}}, true},
      {"Origin null", {{"origin", "null"}}, true},
      {"Sec-Fetch-Site", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"Sec-Fetch-Mode alone", {{"sec-fetch-mode", "cors"}}, true},
      {"Sec-Fetch-Dest alone", {{"SEC-FETCH-DEST", "empty"}}, true},
      {"a look-alike name", {{"Sec-Fetch", "x"}, {"Original", "x"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::Request r = test_support::make_request("GET", "/service");
    for (const auto& [name, value] : c.fields) r.headers.add(name, value);
    EXPECT_EQ(is_browser_request(r), c.browser);
  }
}

// The looked-up names hold the host name, in the form they are compared in.
TEST(OwnHost, LookUpHoldsTheHostName) {
  // The array starts zeroed and gethostname is given one byte less, so the name stays terminated
  // even if it is cut short.
  std::array<char, 256> name{};
  ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
  std::string lower = name.data();
  // The lambda takes unsigned char because tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.ends_with('.')) lower.pop_back();

  const OwnHostNames own = look_up_own_host_names();
  // The lookup may return further names, so this asks only that the host name is among them.
  EXPECT_NE(std::find(own.names.begin(), own.names.end(), lower), own.names.end());
  for (const std::string& n : own.names) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(n.empty());
    EXPECT_FALSE(n.ends_with('.'));
    EXPECT_TRUE(std::none_of(n.begin(), n.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    EXPECT_TRUE(names_this_machine(n + ":3000", own));
  }
}

}  // namespace
}  // namespace router
