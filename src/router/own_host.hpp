#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace router {

// The environment variable that names, comma-separated, the further hosts
// the service is reached by: a DNS name of this machine, a load balancer's,
// a reverse proxy's. "*.example.org" stands for every name under
// example.org.
inline constexpr std::string_view hosts_variable = "CONTAINER_API_HOSTS";

// The names this machine answers to besides localhost and its addresses, in
// lower case without a trailing dot: its host name, that name's canonical
// form and the operator's names.
struct OwnHostNames {
  std::vector<std::string> names;
  // The "*." entries, kept with their leading dot (".example.org").
  std::vector<std::string> domains;
};

// Adds the entries of list, as hosts_variable gives them: comma-separated,
// blanks around an entry ignored, each a DNS name or "*." and one, without a
// port. Returns the entries that are neither, as given, and skips them.
std::vector<std::string> add_listed_names(OwnHostNames& own, std::string_view list);

// Looks up the host name and its canonical form, and adds the names of
// hosts_variable; an entry there that is no name is reported on standard
// error and left out. The lookup may ask the resolver, so it runs once,
// before serving; when it fails the host name is kept alone.
OwnHostNames look_up_own_host_names();

// True when host, a Host field value with or without a port, names this
// machine: "localhost" or a name under it, an IPv4 address, a bracketed IPv6
// address, one of own's names or a name under one of its domains. Letter
// case and one trailing dot do not matter.
bool names_this_machine(std::string_view host, const OwnHostNames& own);

}  // namespace router
