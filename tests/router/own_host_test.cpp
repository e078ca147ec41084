#include "router/own_host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "support/capture_fd.hpp"
#include "support/test_support.hpp"

namespace router {
namespace {

TEST(OwnHost, NamesThisMachine) {
  const OwnHostNames own{{"build-7", "build-7.lab.example", "api.example.org"}, {".lb.example.net"}};
  struct Case {
    std::string host;
    bool ours;
  };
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
      {"api.example.org", true},
      {"API.example.org.:443", true},
      {"eu.lb.example.net:3000", true},
      {"a.eu.lb.example.net", true},
      {"rebind.attacker.example:3000", false},
      {"localhost.attacker.example", false},
      {"notlocalhost:3000", false},
      {".localhost", false},
      {"build-7.attacker.example", false},
      {"lab.example", false},
      {"example.org", false},
      {"www.api.example.org", false},
      {"api.example.org.attacker.example", false},
      {"lb.example.net", false},
      {"evillb.example.net", false},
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

// The operator's list: names and "*." domains in the form they compare in,
// each once; what is no name is handed back and left out.
TEST(OwnHost, ListedNames) {
  struct Case {
    std::string list;
    std::vector<std::string> names;
    std::vector<std::string> domains;
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"", {}, {}, {}},
      {"api.example.org", {"api.example.org"}, {}, {}},
      {" API.Example.org. , proxy_1.lan,, *.LB.example.net ",
       {"api.example.org", "proxy_1.lan"},
       {".lb.example.net"},
       {}},
      {"a.example,A.EXAMPLE.,*.b.example,*.b.example", {"a.example"}, {".b.example"}, {}},
      {"10.0.0.7", {"10.0.0.7"}, {}, {}},
      {"api.example.org:443,http://x.example,[::1],a b,*,*.,.lead,two..dots,*.*.x,ok",
       {"ok"},
       {},
       {"api.example.org:443", "http://x.example", "[::1]", "a b", "*", "*.", ".lead", "two..dots", "*.*.x"}},
      {std::string(64, 'a') + ".example," + std::string(63, 'a') + ".example",
       {std::string(63, 'a') + ".example"},
       {},
       {std::string(64, 'a') + ".example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    OwnHostNames own;
    EXPECT_EQ(add_listed_names(own, c.list), c.refused);
    EXPECT_EQ(own.names, c.names);
    EXPECT_EQ(own.domains, c.domains);
  }
}

// The operator's names reach the lookup through the environment, beside the
// host name; an entry that is no name is said on standard error.
TEST(OwnHost, LookUpAddsTheOperatorsNames) {
  test_support::ScopedEnv listed(std::string(hosts_variable).c_str(), "Dashboard.Example.org,*.proxy.example,bad name");
  test_support::CaptureFd err(STDERR_FILENO);
  const OwnHostNames own = look_up_own_host_names();
  const std::string said = err.text();
  EXPECT_TRUE(names_this_machine("dashboard.example.org:3000", own));
  EXPECT_TRUE(names_this_machine("eu.proxy.example", own));
  EXPECT_FALSE(names_this_machine("proxy.example", own));
  EXPECT_NE(said.find("CONTAINER_API_HOSTS: \"bad name\" is not a host name"), std::string::npos) << said;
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
