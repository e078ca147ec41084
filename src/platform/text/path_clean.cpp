/*
 * Builds a new string in one pass for each call: clean_path resolves a path segment by segment
 * without consulting the file system, while escape_path and html_escape replace single bytes.
 */
#include "platform/text/path_clean.hpp"

#include "platform/text/text.hpp"

namespace platform {

std::string clean_path(std::string_view path) {
  std::string out = "/";
  out.reserve(path.size() + 1);
  std::size_t pos = 0;
  // A position equal to the size still counts, as an empty last segment, so "/a/" gives "/a" and
  // an empty path gives "/".
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Drop the last segment; at the root there is nothing to drop.
      std::size_t cut = out.rfind('/');
      // For "/a/b" the cut is 2 and leaves "/a"; for "/a" it is 0, and the leading slash must
      // stay.
      out.erase(cut == 0 ? 1 : cut);
      continue;
    }
    if (out.size() > 1) out += '/';
    out.append(segment);
  }
  return out;
}

std::string escape_path(std::string_view path) {
  auto stays = [](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@': return true;
      default: return false;
    }
  };
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (stays(c)) {
      out += ch;
    } else {
      // A percent sign is itself escaped, so "%20" becomes "%2520" and input must not be escaped
      // already.
      out += '%';
      text::append_hex_byte(out, c, true);
    }
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace platform
