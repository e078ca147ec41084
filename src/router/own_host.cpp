#include "router/own_host.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/http/field_syntax.hpp"
#include "platform/http/headers.hpp"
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

void add_name(OwnHostNames& own, std::string_view name) {
  std::string compared = comparable_name(name);
  if (compared.empty() || std::find(own.names.begin(), own.names.end(), compared) != own.names.end()) return;
  own.names.push_back(std::move(compared));
}

bool is_ipv4(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_ipv6(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

OwnHostNames look_up_own_host_names() {
  OwnHostNames own;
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

bool is_browser_request(const platform::Request& r) {
  constexpr std::string_view fetch_metadata = "sec-fetch-";
  for (const platform::Headers::Field& field : r.headers) {
    if (platform::iequals(field.name, "Origin")) return true;
    if (field.name.size() > fetch_metadata.size() &&
        platform::iequals(std::string_view(field.name).substr(0, fetch_metadata.size()), fetch_metadata)) {
      return true;
    }
  }
  return false;
}

bool names_this_machine(std::string_view host, const OwnHostNames& own) {
  if (host.empty() || !platform::http::valid_host(host)) return false;
  // An IP literal ends at its bracket; a reg-name or IPv4 address holds no ":".
  if (host.front() == '[') {
    std::string inside(host.substr(1, host.find(']') - 1));
    return is_ipv6(inside);
  }
  const std::string name = comparable_name(host.substr(0, host.find(':')));
  constexpr std::string_view loopback = "localhost";
  if (name == loopback) return true;
  if (name.size() > loopback.size() + 1 && name.ends_with(loopback) && name[name.size() - loopback.size() - 1] == '.') {
    return true;
  }
  if (is_ipv4(name)) return true;
  return std::find(own.names.begin(), own.names.end(), name) != own.names.end();
}

}  // namespace router
