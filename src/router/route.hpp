#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/response_writer.hpp"
#include "router/own_host.hpp"

namespace router {

// The ordered route table: path cleaning with a 301, exact path and method
// matching, 405 with no Allow header and a plain-text 404. A request one of
// its routes would serve passes refuse_foreign_request first.
class RouteTable {
 public:
  struct Route {
    std::string path;
    std::vector<std::string> methods;
    platform::Handler handler;
    // The values a request this route serves carries (its empty path
    // variables and the route itself), made once when it is registered.
    platform::Context matched;
  };

  explicit RouteTable(OwnHostNames own_names = {}) : own_names_(std::move(own_names)) {}

  // Registers a route; methods are upper-cased once, here.
  void Handle(std::string path, std::vector<std::string> methods, platform::Handler handler);
  void Serve(platform::ResponseWriter& w, platform::Request& r) const;

 private:
  // The first route with r's path and method, if any; when there is none,
  // whether some route has the path under another method.
  struct Match {
    const Route* route = nullptr;
    bool method_mismatch = false;
  };
  Match match(const platform::Request& r) const;

  OwnHostNames own_names_;
  std::deque<Route> routes_;  // a deque keeps each route's address stable
};

// The key of the path variables (always empty) a matched request carries.
struct PathVarsKey {
  bool operator==(const PathVarsKey&) const = default;
};
// The key of the route that matched.
struct MatchedRouteKey {
  bool operator==(const MatchedRouteKey&) const = default;
};

// GET /service: the host's containers as JSON.
void GetServiceList(platform::ResponseWriter& w, platform::Request& r);
// POST /extension: starts the fixed container and answers the docker CLI's output.
void PostService(platform::ResponseWriter& w, platform::Request& r);

// The service's one request handler: the middleware chain with the route
// table last. The routes serve only a Host that is localhost, an address or
// one of own_names; files stay public.
platform::Handler NewRouter(OwnHostNames own_names = {});

}  // namespace router
