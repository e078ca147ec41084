#include "router/browser_guard.hpp"

#include <string_view>

#include "router/cross_site.hpp"

namespace router {

namespace {

constexpr std::string_view host_refused =
    "403 forbidden: unknown host; to serve it, add its name to CONTAINER_API_HOSTS";
static_assert(host_refused.ends_with(hosts_variable));

constexpr std::string_view site_refused = "403 forbidden: cross-site request refused";

}  // namespace

bool refuse_foreign_request(platform::ResponseWriter& w, const platform::Request& r, const OwnHostNames& own_names) {
  // A page whose owner points its name at this machine's address reads and
  // starts containers through its visitors' browsers unless the Host must
  // name this machine. Such a browser sends nothing else that tells it apart
  // from curl (no Origin, no Sec-Fetch-* on a plain http:// GET of its own
  // origin), so every request to a route is held to the rule.
  if (!names_this_machine(r.host, own_names)) {
    platform::write_error(w, host_refused, 403);
    return true;
  }
  // A page of another site may not make a visitor's browser start
  // containers; curl and scripts send no Origin and are not affected.
  if (r.method == "POST" && is_cross_site_request(r)) {
    platform::write_error(w, site_refused, 403);
    return true;
  }
  return false;
}

}  // namespace router
