#include "router/route.hpp"

#include <algorithm>
#include <any>
#include <map>
#include <memory>
#include <stdexcept>

#include "containermgmt/manager.hpp"
#include "middleware/chain.hpp"
#include "platform/base/console.hpp"
#include "platform/text/path_clean.hpp"
#include "platform/text/text.hpp"
#include "router/browser_guard.hpp"

namespace router {

namespace {

// True when path needs no cleaning: it starts with "/" and holds no empty,
// "." or ".." segment (a final slash is allowed). Saves the cleaning work for
// the paths nearly every request has.
bool is_clean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    bool last = end == path.size();
    if ((seg.empty() && !last) || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// The clean form of a request path: cleaned lexically, with a final slash
// kept when the path had one.
std::string clean_form(std::string_view path) {
  std::string rooted = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  std::string clean = platform::clean_path(rooted);
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

// The request's URL with its path replaced by the clean one.
std::string redirect_target(const platform::Request& r, std::string_view clean) {
  std::string target;
  if (r.form == platform::TargetForm::absolute) {
    target.append(r.scheme).append("://").append(r.authority);
  } else if (r.form == platform::TargetForm::authority) {
    target.append("//").append(r.authority);
  }
  target.append(platform::escape_path(clean));
  if (r.has_query) target.append("?").append(r.query);
  return target;
}

// Takes the byte string a container operation left in its context; anything
// else breaks the manager's contract and is left to the recovery guard.
const std::string& result_bytes(const platform::Context& result) {
  const std::any* value = result.value(containermgnt::ContainerReturnKey{});
  if (value == nullptr) throw std::logic_error("container result missing");
  return std::any_cast<const std::string&>(*value);
}

// The fixed container that POST /extension starts, with its JSON form and
// the console line of that form's bytes, made once.
struct ExtensionRequest {
  containermgnt::Container decoded;
  std::string byte_line;
};

const ExtensionRequest& extension_request() {
  static const ExtensionRequest made = [] {
    containermgnt::Container request{"hello-world", "TempContainer"};
    std::string encoded = containermgnt::EncodeContainer(request);
    std::vector<std::string> bytes;
    for (unsigned char byte : encoded) bytes.push_back(std::to_string(byte));
    return ExtensionRequest{containermgnt::DecodeContainer(encoded), platform::text::bracketed_line(bytes)};
  }();
  return made;
}

// The status logged for a request whose client left before its answer.
constexpr int client_closed_request = 499;

// A run not made for a reason of the server's own: the client is asked to
// come back a second later.
void ask_to_retry(platform::ResponseWriter& w, std::string_view why) {
  w.header().set("Retry-After", "1");
  platform::write_error(w, "503 service unavailable: " + std::string(why) + ", try again", 503);
}

// Answers a failed tool run: the error text and a line feed, then what the
// docker CLI said, which ends in its own line feed.
void write_tool_failure(platform::ResponseWriter& w, const containermgnt::ToolFailure& e) {
  switch (e.untried()) {
    case platform::Untried::client_left:
      // Nothing reaches a client that left; its log line says 499, as
      // proxies log a request whose client closed before the answer.
      w.write_header(client_closed_request);
      return;
    case platform::Untried::queue_full: return ask_to_retry(w, "too many requests wait for the docker CLI");
    case platform::Untried::stopping: return ask_to_retry(w, "the server is stopping");
    case platform::Untried::no: break;
  }
  // A run refused for want of resources is no failure of the docker CLI.
  if (e.retry_later()) return ask_to_retry(w, "the server is out of resources");
  std::string text = e.what();
  if (!e.message().empty()) {
    text.push_back('\n');
    text.append(e.message(), 0, e.message().size() - 1);
  }
  platform::write_error(w, text, 500);
}

platform::Context with_match(const platform::Context& ctx, const RouteTable::Route& route) {
  return ctx.with_value(PathVarsKey{}, std::map<std::string, std::string>{}).with_value(MatchedRouteKey{}, &route);
}

}  // namespace

void RouteTable::Handle(std::string path, std::vector<std::string> methods, platform::Handler handler) {
  for (std::string& m : methods) platform::text::upper_in_place(m);
  Route& route = routes_.emplace_back(Route{std::move(path), std::move(methods), std::move(handler), {}});
  route.matched = with_match(platform::Context{}, route);
}

RouteTable::Match RouteTable::match(const platform::Request& r) const {
  Match found;
  for (const Route& route : routes_) {
    if (route.path != r.path) continue;
    if (std::find(route.methods.begin(), route.methods.end(), r.method) != route.methods.end()) {
      found.route = &route;
      return found;
    }
    found.method_mismatch = true;
  }
  return found;
}

void RouteTable::Serve(platform::ResponseWriter& w, platform::Request& r) const {
  if (!is_clean(r.path)) {
    std::string clean = clean_form(r.path);
    if (clean != r.path) {
      w.header().set("Location", redirect_target(r, clean));
      w.write_header(301);
      return;
    }
  }

  const Match found = match(r);
  if (found.route == nullptr) {
    if (found.method_mismatch) {
      w.write_header(405);
      return;
    }
    platform::write_error(w, "404 page not found", 404);
    return;
  }
  // Only what a route would serve is guarded: a redirect, a wrong method
  // and a miss are answered whatever the Host or Origin.
  if (refuse_foreign_request(w, r, own_names_)) return;
  // The matched route and its (empty) path variables travel with the request.
  r.context = r.context.empty() ? found.route->matched : with_match(r.context, *found.route);
  found.route->handler(w, r);
}

void GetServiceList(platform::ResponseWriter& w, platform::Request&) {
  try {
    platform::Context result = containermgnt::GetContainers(platform::Context{});
    w.write(result_bytes(result));
  } catch (const containermgnt::ToolFailure& e) {
    write_tool_failure(w, e);
  }
}

void PostService(platform::ResponseWriter& w, platform::Request& r) {
  // The body is not used, but a start must not follow a body that could not
  // be read whole: it is read to its end first. The server answers a broken
  // framing (400) or a body past what it drops (413) with its own answer in
  // place of this one; a body cut short gets this one, where the peer still
  // reads.
  if (!r.body->skip_rest()) {
    platform::write_error(w, "400 Bad Request", 400);
    return;
  }
  const ExtensionRequest& request = extension_request();
  platform::console::write_out(request.byte_line);
  try {
    platform::Context result = containermgnt::CreateContainer(platform::Context{}, request.decoded);
    w.write(result_bytes(result));
  } catch (const containermgnt::ToolFailure& e) {
    write_tool_failure(w, e);
  }
}

platform::Handler NewRouter(OwnHostNames own_names) {
  auto table = std::make_shared<RouteTable>(std::move(own_names));
  table->Handle("/service", {"GET"}, GetServiceList);
  table->Handle("/extension", {"POST"}, PostService);

  auto chain = std::make_shared<middleware::MiddlewareChain>(middleware::NewDefaultChain());
  chain->AppendHandler([table](platform::ResponseWriter& w, platform::Request& r) { table->Serve(w, r); });
  return [chain](platform::ResponseWriter& w, platform::Request& r) { chain->Serve(w, r); };
}

}  // namespace router
