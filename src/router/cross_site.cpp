#include "router/cross_site.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/field_syntax.hpp"
#include "platform/http/headers.hpp"
#include "platform/text/text.hpp"

namespace router {

namespace {

// A host and port in the form two of them can be compared in: the host in
// lower case, the port without leading zeros, "80" when none is given.
struct Endpoint {
  std::string host;
  std::string port;
  bool operator==(const Endpoint&) const = default;
};

// Reads "host[:port]"; nothing when it is not a well-formed host, or names
// none.
std::optional<Endpoint> endpoint_of(std::string_view authority) {
  if (authority.empty() || !platform::http::valid_host(authority)) return std::nullopt;
  // An IP literal ends at its bracket; a reg-name or IPv4 address holds no ":".
  const std::size_t host_end = authority.front() == '[' ? authority.find(']') + 1 : authority.find(':');
  Endpoint e;
  for (char c : authority.substr(0, host_end)) e.host.push_back(platform::text::to_lower(c));
  if (e.host.empty()) return std::nullopt;
  std::string_view port = host_end < authority.size() ? authority.substr(host_end + 1) : std::string_view{};
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  e.port = port.empty() ? "80" : std::string(port);
  return e;
}

// The origin a browser names in an Origin field, as an endpoint: only an
// "http" one can be this service's.
std::optional<Endpoint> origin_endpoint(std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !platform::iequals(origin.substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  return endpoint_of(origin.substr(scheme.size()));
}

}  // namespace

bool is_cross_site_request(const platform::Request& r) {
  for (std::string_view site : r.headers.get_all("Sec-Fetch-Site")) {
    if (platform::iequals(platform::text::trim_blanks(site), "cross-site")) return true;
  }
  const std::vector<std::string_view> origins = r.headers.get_all("Origin");
  if (origins.empty()) return false;
  const std::optional<Endpoint> own = endpoint_of(r.host);
  // Every Origin field must name this service; one without a host of its
  // own to compare with cannot be shown to.
  for (std::string_view origin : origins) {
    const std::optional<Endpoint> named = origin_endpoint(platform::text::trim_blanks(origin));
    if (!own || !named || *named != *own) return true;
  }
  return false;
}

}  // namespace router
