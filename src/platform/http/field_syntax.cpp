#include "platform/http/field_syntax.hpp"

#include <boost/url/grammar/digit_chars.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/text/text.hpp"

namespace platform::http {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

using text::is_tchar;

// A byte that may stand in a quoted string: HTAB, SP, visible ASCII and
// obs-text, that is anything but a control byte.
bool is_quotable(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
}

void skip_blanks(std::string_view text, std::size_t& at) {
  while (at < text.size() && is_blank(text[at])) ++at;
}

// Moves at past a token; false when none starts there.
bool skip_token(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && is_tchar(text[at])) ++at;
  return at > start;
}

// Moves at past a quoted string that starts there; false when it is
// malformed or never closes.
bool skip_quoted(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return false;
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      ++at;
      return true;
    }
    // A quoted pair: the backslash and the one byte it quotes.
    if (c == '\\' && ++at == text.size()) return false;
    if (!is_quotable(text[at])) return false;
  }
  return false;
}

constexpr auto reg_name_chars = boost::urls::unreserved_chars + boost::urls::sub_delim_chars;

// IPvFuture of RFC 3986: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ),
// the "v" in either case.
bool valid_ip_future(std::string_view text) {
  namespace grammar = boost::urls::grammar;
  if (text.empty() || (text[0] != 'v' && text[0] != 'V')) return false;
  const char* end = text.data() + text.size();
  const char* dot = grammar::find_if_not(text.data() + 1, end, grammar::hexdig_chars);
  if (dot == text.data() + 1 || dot == end || *dot != '.' || dot + 1 == end) return false;
  return grammar::find_if_not(dot + 1, end, reg_name_chars + ':') == end;
}

}  // namespace

bool valid_chunk_extensions(std::string_view text) {
  if (text.size() > chunk_extensions_limit) return false;
  std::size_t at = 0;
  while (true) {
    skip_blanks(text, at);
    // Blanks may stand before a ";" but not at the end of the line.
    if (at == text.size()) return at == 0 || !is_blank(text.back());
    if (text[at] != ';') return false;
    ++at;
    skip_blanks(text, at);
    if (!skip_token(text, at)) return false;
    // The value is optional; blanks before it count only when "=" follows.
    std::size_t after_name = at;
    skip_blanks(text, at);
    if (at < text.size() && text[at] == '=') {
      ++at;
      skip_blanks(text, at);
      const bool value = at < text.size() && text[at] == '"' ? skip_quoted(text, at) : skip_token(text, at);
      if (!value) return false;
    } else {
      at = after_name;
    }
  }
}

bool valid_host(std::string_view text) {
  namespace grammar = boost::urls::grammar;
  std::string_view port;
  if (text.starts_with('[')) {
    // IP-literal: an IPv6 address or an IPvFuture between brackets.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = text.substr(1, close - 1);
    if (!valid_ip_future(literal) && !boost::urls::parse_ipv6_address(literal).has_value()) return false;
    port = text.substr(close + 1);
  } else {
    // A reg-name, of which every IPv4 address is one; it holds no ":".
    // Boost.URL's authority parser is not used: it takes "1.2.3.4x" for a
    // bad IPv4 address where the grammar has a reg-name.
    const std::size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    if (!grammar::parse(name, boost::urls::pct_encoded_rule(reg_name_chars)).has_value()) return false;
    port = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  if (port.empty()) return true;
  // The port is any run of digits, the empty one included.
  return port[0] == ':' && grammar::find_if_not(port.data() + 1, port.data() + port.size(), grammar::digit_chars) ==
                               port.data() + port.size();
}

}  // namespace platform::http
