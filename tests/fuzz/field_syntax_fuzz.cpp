// The chunk-extension and Host checks against references of their own: the
// extension grammar as an explicit state machine, and RFC 3986's uri-host
// [ ":" port ] written out by hand (the product uses Boost.URL). The first
// byte picks the check (odd: extensions, even: Host); the rest is the text.
// Both must agree on every input, and whatever they accept must hold no
// byte they forbid.
#include "fuzz/fuzz_support.hpp"
#include "platform/http/field_syntax.hpp"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool in_set(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// --- Chunk extensions ---

enum class Ext { start, blanks, semicolon, name, name_blanks, equals, token_value, quoted, escape, closed, dead };

bool is_tchar(char c) { return is_alpha(c) || is_digit(c) || in_set(c, "!#$%&'*+-.^_`|~"); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The cast matters where char is signed: a byte such as 0xe9 would compare as negative and be
// refused, though bytes from 0x80 up are allowed here.
bool in_quotes(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b != 0x7f);
}

// One transition per byte. A dead state stays dead, so the caller can feed the rest of the text
// without stopping early.
Ext step(Ext s, char c) {
  switch (s) {
    case Ext::start:
    case Ext::blanks:
    case Ext::token_value:
    case Ext::closed:
      // A token goes on only while nothing has interrupted it. After a blank or a closing quote, a
      // token character falls through to dead, so ";a=b c" is refused.
      if (s == Ext::token_value && is_tchar(c)) return Ext::token_value;
      if (is_blank(c)) return Ext::blanks;
      return c == ';' ? Ext::semicolon : Ext::dead;
    case Ext::semicolon:
      if (is_blank(c)) return Ext::semicolon;
      return is_tchar(c) ? Ext::name : Ext::dead;
    case Ext::name:
    case Ext::name_blanks:
      if (s == Ext::name && is_tchar(c)) return Ext::name;
      // A blank ends the name but not the extension: ";a =b" goes on to its value, while ";a b"
      // dies at the b.
      if (is_blank(c)) return Ext::name_blanks;
      if (c == '=') return Ext::equals;
      return c == ';' ? Ext::semicolon : Ext::dead;
    case Ext::equals:
      if (is_blank(c)) return Ext::equals;
      if (c == '"') return Ext::quoted;
      return is_tchar(c) ? Ext::token_value : Ext::dead;
    case Ext::quoted:
      if (c == '"') return Ext::closed;
      if (c == '\\') return Ext::escape;
      return in_quotes(c) ? Ext::quoted : Ext::dead;
    case Ext::escape: return in_quotes(c) ? Ext::quoted : Ext::dead;
    case Ext::dead: break;
  }
  return Ext::dead;
}

bool reference_chunk_extensions(std::string_view text) {
  if (text.size() > platform::http::chunk_extensions_limit) return false;
  Ext s = Ext::start;
  for (char c : text) s = step(s, c);
  // Text may end only where nothing is pending: empty text, ";a", ";a=b" and ";a=" with a closed
  // quoted string pass. A trailing blank, a bare ";", ";a=" and an open quote do not.
  return s == Ext::start || s == Ext::name || s == Ext::token_value || s == Ext::closed;
}

// --- Host ---

bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || in_set(c, "-._~"); }

bool is_sub_delim(char c) { return in_set(c, "!$&'()*+,;="); }

bool reg_name(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both hex digits must lie inside the text: "%4" has size 2 and fails at 0 + 2 >= 2, while
      // "%41" passes.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_unreserved(s[i]) && !is_sub_delim(s[i])) return false;
  }
  return true;
}

// Accepts 0 to 255 without leading zeros: "0" passes, "00" and "256" do not. The three-digit cap
// also keeps the sum from overflowing.
bool dec_octet(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  if (s.size() > 1 && s[0] == '0') return false;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v <= 255;
}

bool ipv4(std::string_view s) {
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = s.find('.');
    if (dot == std::string_view::npos || !dec_octet(s.substr(0, dot))) return false;
    s.remove_prefix(dot + 1);
  }
  // The remainder must be a single octet, so a fifth part fails here: "1.2.3.4.5" leaves "4.5",
  // and the dot is not a digit.
  return dec_octet(s);
}

bool h16(std::string_view s) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// Counts the 16-bit groups of colon-separated pieces; the final piece may
// be a dotted address (two groups) when ipv4_last. -1 when malformed.
int groups(std::string_view s, bool ipv4_last) {
  // An empty side of a "::" counts as no groups; the loop would call its empty piece malformed.
  if (s.empty()) return 0;
  int n = 0;
  while (true) {
    std::size_t colon = s.find(':');
    std::string_view piece = s.substr(0, colon);
    if (colon == std::string_view::npos) {
      if (h16(piece)) return n + 1;
      return ipv4_last && ipv4(piece) ? n + 2 : -1;
    }
    if (!h16(piece)) return -1;
    ++n;
    s.remove_prefix(colon + 1);
  }
}

bool ipv6(std::string_view s) {
  std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) return groups(s, true) == 8;
  std::string_view left = s.substr(0, gap);
  std::string_view right = s.substr(gap + 2);
  if (right.find("::") != std::string_view::npos) return false;
  // A piece cannot be empty next to the gap, as in ":::" or "1:::2".
  if (left.ends_with(':') || right.starts_with(':') || right.ends_with(':') || left.starts_with(':')) return false;
  // A dotted address may only end the whole address, so it is refused left of the gap.
  const int l = groups(left, false);
  const int r = groups(right, true);
  // The gap stands for at least one group, hence 7 and not 8. The signs are tested separately
  // because a malformed side with eight groups opposite would sum to -1 + 8 = 7.
  return l >= 0 && r >= 0 && l + r <= 7;
}

bool ipv_future(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t dot = s.find('.');
  // Requires at least one hex digit between the v and the dot, and something after the dot; "v1.a"
  // is the shortest form accepted.
  if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
  for (std::size_t i = 1; i < dot; ++i) {
    if (!is_hex(s[i])) return false;
  }
  for (std::size_t i = dot + 1; i < s.size(); ++i) {
    if (!is_unreserved(s[i]) && !is_sub_delim(s[i]) && s[i] != ':') return false;
  }
  return true;
}

bool reference_host(std::string_view s) {
  std::string_view rest;
  if (s.starts_with('[')) {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:80" the bracket closes at 4, so the literal is "::1" and the rest is ":80".
    std::string_view literal = s.substr(1, close - 1);
    if (!ipv6(literal) && !ipv_future(literal)) return false;
    rest = s.substr(close + 1);
  } else {
    // Splitting at the first colon refuses an IPv6 address without brackets: "::1" leaves an empty
    // name and the rest "::1", whose second colon is not a digit.
    std::size_t colon = s.find(':');
    if (!reg_name(s.substr(0, colon))) return false;
    rest = colon == std::string_view::npos ? std::string_view{} : s.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest[0] != ':') return false;
  // The port may be empty and has no upper bound, so "a:" and "a:99999" both pass.
  for (char c : rest.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A one-byte input leaves empty text, which both references accept.
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) {
    const bool valid = platform::http::valid_chunk_extensions(text);
    fuzz::check(valid == reference_chunk_extensions(text),
                valid ? "extensions accepted that the grammar refuses" : "extensions refused that the grammar allows",
                text);
    if (valid) {
      for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        fuzz::check(b == '\t' || (b >= 0x20 && b != 0x7f), "a control byte accepted in extensions", text);
      }
    }
  } else {
    const bool valid = platform::http::valid_host(text);
    fuzz::check(valid == reference_host(text),
                valid ? "a Host accepted that the grammar refuses" : "a Host refused that the grammar allows", text);
    if (valid) {
      // This check does not depend on the reference, so a mistake shared by both sides would still
      // be caught.
      fuzz::check(text.find_first_of("@/?# \t\r\n") == std::string_view::npos, "a Host with a forbidden byte", text);
    }
  }
  return 0;
}
