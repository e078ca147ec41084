// Request targets through the route table: the path cleaning agrees with an
// independent reading of the cleaning rules and is idempotent, the escaping
// round-trips and leaves nothing that could break a header, every redirect
// points to a clean path (never a protocol-relative address for an origin
// target, never to another redirect), and every other request gets exactly
// one of the table's answers.
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/text/path_clean.hpp"
#include "router/route.hpp"

namespace {

// The cleaning rules read directly: segments on a stack, "." dropped, ".."
// popping one, empty segments gone; never above the root.
std::string reference_clean(std::string_view path) {
  // The segments are views into path, so nothing is copied until out is built, and path must stay
  // alive until then.
  std::vector<std::string_view> stack;
  std::size_t pos = 0;
  // pos may equal the size: a path that ends in a slash gives one last empty segment, which is
  // skipped, and pos then passes the size and ends the loop. An empty path takes the same single
  // turn.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to pop is dropped, so "/../a" gives "/a", while "/a/b/../c" gives
      // "/a/c".
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(seg);
  }
  std::string out;
  // The slash goes before each segment, so a final slash is lost here: "/a/" comes out as "/a".
  // reference_form puts it back.
  for (std::string_view seg : stack) out.append("/").append(seg);
  return out.empty() ? "/" : out;
}

// The form the table redirects to: rooted, cleaned, with a final slash kept.
std::string reference_form(std::string_view path) {
  // Rooting turns an empty path into "/", so the back() below always has a character to read.
  std::string rooted = path.starts_with("/") ? std::string(path) : "/" + std::string(path);
  std::string clean = reference_clean(rooted);
  // "a//b/" is rooted to "/a//b/", cleaned to "/a/b" and ends as "/a/b/". The root already is its
  // own final slash; a second one would make "//".
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the escaper writes upper case only
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The length test comes first so that the two digits are read only when they exist: "%2F" at
      // offset 0 needs 2 < 3.
      fuzz::check(i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0, "a malformed escape", s);
      // "%2F" gives 2 * 16 + 15 = 47, the slash. The step of two below and the loop's own
      // increment then pass all three characters.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// '?', '#' and '%' are not in the set, so escape_path has to encode them. The redirect check
// relies on this when it cuts a Location at its first '?'.
bool stays_unescaped(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// A query as the server's URL parser would let it through: no blanks,
// controls, non-ASCII bytes or '#'.
std::string as_query(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7f && c != '#' && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' &&
        c != '{' && c != '|' && c != '}') {
      // Kept bytes are not decoded or validated, '%' and '?' included, so the query can be
      // compared with the Location byte for byte.
      out.push_back(c);
    }
  }
  return out;
}

void check_cleaning(std::string_view path) {
  std::string clean = platform::clean_path(path);
  // clean_path is held to the form without a final slash, hence reference_clean and not
  // reference_form. For an empty path both must give "/".
  fuzz::check(clean == reference_clean(path), "clean_path disagrees with the rules", std::string(path) + "\n" + clean);
  fuzz::check(platform::clean_path(clean) == clean, "clean_path is not idempotent", clean);

  std::string escaped = platform::escape_path(path);
  for (unsigned char c : escaped) {
    fuzz::check(c == '%' || stays_unescaped(c), "escape_path left a byte that must be escaped", escaped);
  }
  fuzz::check(unescape(escaped) == path, "escape_path does not round-trip", escaped);

  std::string html = platform::html_escape(path);
  fuzz::check(html.find_first_of("<>\"'") == std::string::npos, "html_escape left markup", html);
}

// The route whose handler ran last.
std::string& last_handled() {
  // One slot shared by the handlers, which write it, and serve, which clears and reads it.
  // Requests therefore have to be served one at a time.
  static std::string route;
  return route;
}

const router::RouteTable& table() {
  static const router::RouteTable routes = [] {
    // The requests name h.example, which is one of this machine's names here.
    router::RouteTable t{router::OwnHostNames{{"h.example"}, {}}};
    t.Handle("/service", {"GET"}, [](platform::ResponseWriter& w, platform::Request&) {
      last_handled() = "/service";
      w.write("list");
    });
    t.Handle("/extension", {"post"}, [](platform::ResponseWriter& w, platform::Request&) {
      last_handled() = "/extension";
      w.write("made");
    });
    return t;
  }();
  return routes;
}

struct Outcome {
  fuzz::MemoryWriter w;
  std::string handled;
};

void serve(platform::Request& r, Outcome& out) {
  // Without the clearing, a request that reaches no handler would report the route of an earlier
  // one.
  last_handled().clear();
  table().Serve(out.w, r);
  out.handled = last_handled();
}

const std::vector<std::string>& methods() {
  static const std::vector<std::string> list = {"GET",     "HEAD", "POST", "PUT",   "CONNECT",
                                                "OPTIONS", "get",  "post", "DELETE"};
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t pick = in.byte();
  const std::uint8_t shape = in.byte();
  const std::size_t query_size = in.byte();
  std::string_view rest = in.rest();
  // The query is taken from the end: 10 bytes with a query_size of 4 give 6 bytes of path. When
  // the bytes do not exceed query_size, the path is empty and must redirect to "/".
  const std::size_t cut = rest.size() > query_size ? rest.size() - query_size : 0;
  std::string path(rest.substr(0, cut));
  std::string query = as_query(rest.substr(cut));

  check_cleaning(path);

  static fuzz::NoBody no_body;
  platform::Request r;
  r.method = methods()[pick % methods().size()];
  // The form and the query flag come from the same byte but combine freely: 129 gives origin with
  // a query, since 129 % 3 is 0 and the top bit is set.
  switch (shape % 3) {
    case 0: r.form = platform::TargetForm::origin; break;
    case 1:
      r.form = platform::TargetForm::absolute;
      r.scheme = "http";
      r.authority = "h.example:80";
      break;
    default:
      r.form = platform::TargetForm::authority;
      r.authority = "h.example:443";
      break;
  }
  r.path = path;
  r.has_query = (shape & 0x80) != 0;
  if (r.has_query) r.query = query;
  r.host = "h.example";
  r.body = &no_body;

  Outcome out;
  serve(r, out);
  const std::string want = reference_form(path);
  const std::string* location = out.w.sent.get("Location");

  // The redirect is expected before any look at the method or the route, so "//service" gets a 301
  // even for a DELETE.
  if (want != path) {
    fuzz::check(out.w.status == 301 && out.w.status_calls == 1, "an unclean path not redirected", path);
    fuzz::check(out.handled.empty() && out.w.body.empty(), "a redirect with a body or a handler run");
    fuzz::check(location != nullptr, "a redirect without a Location");
    for (unsigned char c : *location) {
      fuzz::check(c > 0x20 && c < 0x7f, "a Location with a blank, control or non-ASCII byte", *location);
    }
    std::string prefix;
    if (r.form == platform::TargetForm::absolute) prefix = "http://h.example:80";
    if (r.form == platform::TargetForm::authority) prefix = "//h.example:443";
    // For an origin target "/a/../b c" with the query "x=1" this is "/b%20c?x=1". A query that is
    // present but empty still leaves its "?".
    std::string expected = prefix + platform::escape_path(want) + (r.has_query ? "?" + query : "");
    fuzz::check(*location == expected, "a Location other than the clean URL", *location + "\n" + expected);
    if (r.form == platform::TargetForm::origin) {
      fuzz::check(location->starts_with("/") && !location->starts_with("//"), "a redirect that leaves the host",
                  *location);
    }
    // Following the redirect lands on the clean path, with no second one.
    std::string followed = location->substr(prefix.size());
    followed = followed.substr(0, followed.find('?'));
    // The copy keeps the method and the query; the form becomes origin because the scheme and
    // authority were cut off with the prefix.
    platform::Request again = r;
    again.form = platform::TargetForm::origin;
    again.path = unescape(followed);
    fuzz::check(again.path == want, "a Location that decodes to another path", again.path);
    Outcome second;
    serve(again, second);
    fuzz::check(second.w.status != 301, "a redirect to a redirect", *location);
    return 0;
  }

  fuzz::check(out.w.status_calls == 1, "not exactly one status");
  fuzz::check(out.w.status != 301, "a clean path redirected", path);
  if (path == "/service" || path == "/extension") {
    // Request methods are compared exactly, so "get" and "HEAD" on "/service" both count as wrong
    // methods.
    bool allowed = (path == "/service" && r.method == "GET") || (path == "/extension" && r.method == "POST");
    if (allowed) {
      fuzz::check(out.w.status == 200 && out.handled == path, "a matching request that missed its handler", path);
    } else {
      fuzz::check(out.w.status == 405 && out.handled.empty() && out.w.body.empty() && !out.w.sent.contains("Allow"),
                  "a wrong method not answered 405 alone", r.method + " " + path);
    }
    return 0;
  }
  // "/service/" ends up here too: its final slash is part of the clean form, so it is neither
  // redirected nor taken for "/service".
  fuzz::check(out.handled.empty(), "a handler ran for another path", path);
  fuzz::check(out.w.status == 404 && out.w.body == "404 page not found\n", "an unknown path not answered 404", path);
  return 0;
}
