#include "router/own_host.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/base/console.hpp"
#include "platform/http/field_syntax.hpp"
#include "platform/text/text.hpp"

namespace router {

namespace {

// A name as it compares: lower case, one trailing dot dropped.
std::string comparable_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  platform::text::lower_in_place(out);
  return out;
}

void add_unique(std::vector<std::string>& list, std::string entry) {
  if (entry.empty() || std::find(list.begin(), list.end(), entry) != list.end()) return;
  list.push_back(std::move(entry));
}

void add_name(OwnHostNames& own, std::string_view name) { add_unique(own.names, comparable_name(name)); }

// True for a DNS name as an operator writes one: labels of letters, digits,
// "-" and "_" joined by dots, with at most one dot at the end.
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed || ++label > 63) return false;
  }
  return label > 0;
}

bool is_ipv4(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_ipv6(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// True when name ends in domain (which starts with its dot) and has more
// before it.
bool under(const std::string& name, std::string_view domain) {
  return name.size() > domain.size() && name.ends_with(domain);
}

}  // namespace

std::vector<std::string> add_listed_names(OwnHostNames& own, std::string_view list) {
  std::vector<std::string> refused;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = platform::text::trim_blanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry.starts_with("*.") && is_dns_name(entry.substr(2))) {
      add_unique(own.domains, "." + comparable_name(entry.substr(2)));
    } else if (is_dns_name(entry)) {
      add_name(own, entry);
    } else {
      refused.emplace_back(entry);
    }
  }
  return refused;
}

OwnHostNames look_up_own_host_names() {
  OwnHostNames own;
  if (const char* listed = std::getenv(std::string(hosts_variable).c_str()); listed != nullptr) {
    for (const std::string& entry : add_listed_names(own, listed)) {
      platform::console::stamped_error(std::string(hosts_variable) + ": \"" + entry +
                                       "\" is not a host name (a DNS name or *. and one, without a port); "
                                       "it is left out");
    }
  }

  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return own;
  add_name(own, name.data());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.data(), nullptr, &hints, &found) != 0) return own;
  // Only the first entry carries the canonical name.
  if (found != nullptr && found->ai_canonname != nullptr) add_name(own, found->ai_canonname);
  ::freeaddrinfo(found);
  return own;
}

bool names_this_machine(std::string_view host, const OwnHostNames& own) {
  if (host.empty() || !platform::http::valid_host(host)) return false;
  // An IP literal ends at its bracket; a reg-name or IPv4 address holds no ":".
  if (host.front() == '[') {
    std::string inside(host.substr(1, host.find(']') - 1));
    return is_ipv6(inside);
  }
  const std::string name = comparable_name(host.substr(0, host.find(':')));
  if (name == "localhost" || under(name, ".localhost") || is_ipv4(name)) return true;
  if (std::find(own.names.begin(), own.names.end(), name) != own.names.end()) return true;
  return std::any_of(own.domains.begin(), own.domains.end(), [&](const std::string& d) { return under(name, d); });
}

}  // namespace router
