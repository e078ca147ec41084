#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_request.hpp"

namespace router {

// The names this machine answers to besides localhost and its addresses:
// its host name and that name's canonical form, in lower case without a
// trailing dot.
struct OwnHostNames {
  std::vector<std::string> names;
};

// Looks up the host name and its canonical form. The lookup may ask the
// resolver, so it runs once, before serving; when it fails the host name is
// kept alone.
OwnHostNames look_up_own_host_names();

// True when r comes from a browser: it carries Origin or any Sec-Fetch-*
// field.
bool is_browser_request(const platform::Request& r);

// True when host, a Host field value with or without a port, names this
// machine: "localhost" or a name under it, an IPv4 address, a bracketed IPv6
// address, or one of own. Letter case and one trailing dot do not matter.
bool names_this_machine(std::string_view host, const OwnHostNames& own);

}  // namespace router
