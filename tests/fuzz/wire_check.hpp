#pragma once

// A strict reader of what an HTTP/1.1 server sent on one connection: status
// lines, header fields and body framing. The fuzz targets, the soak and the
// hostile-request tests use it to decide whether every answer was
// well-formed. Header-only, so that each of them can take it without a
// library of its own.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wire {

struct Response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool chunked = false;
  bool has_length = false;
  bool until_close = false;   // the body ran to the end of the bytes
  bool bodyless = false;      // no body by its status, or taken as an answer to HEAD
  std::uint64_t length = 0;   // the announced Content-Length
  std::size_t wire_size = 0;  // the bytes it took on the wire
  bool complete = true;       // false for a last response whose body the bytes cut short

  // The first field of that name (any letter case), or nullptr.
  const std::string* field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n.size() == name.size() && equal_fold(n, name)) return &v;
    }
    return nullptr;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& f : fields) n += f.first.size() == name.size() && equal_fold(f.first, name) ? 1 : 0;
    return n;
  }

  static bool equal_fold(std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
      char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
      if (x != y) return false;
    }
    return true;
  }
};

struct Reading {
  std::vector<Response> responses;
  std::string error;       // the first malformation; empty when there is none
  bool cut_short = false;  // the bytes ended inside a response head or a framed body

  std::size_t complete_count() const {
    std::size_t n = 0;
    for (const Response& r : responses) n += r.complete ? 1 : 0;
    return n;
  }
};

namespace detail {

inline bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool parse_decimal(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

inline bool parse_hex(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 15) return false;
  out = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    out = out * 16 + static_cast<std::uint64_t>(d);
  }
  return true;
}

// The outcome of reading one piece at an offset.
enum class Step { ok, cut, bad };

class Reader {
 public:
  Reader(std::string_view bytes, bool allow_head) : bytes_(bytes), allow_head_(allow_head) {}

  Reading run() {
    Reading out;
    if (!allow_head_) {
      read_in_order(out);
    } else if (!search(0, out)) {
      out.responses.clear();
      out.error = error_.empty() ? "bytes that read as no sequence of responses" : error_;
    }
    return out;
  }

 private:
  // Reads response after response; stops at the first malformation or at
  // bytes that end inside a response.
  void read_in_order(Reading& out) {
    std::size_t pos = 0;
    while (pos < bytes_.size()) {
      Response r;
      std::size_t next = 0;
      Step s = read_head(pos, r, next);
      if (s == Step::ok && !r.bodyless) s = read_body(next, r, next);
      if (s == Step::bad) {
        out.error = error_;
        return;
      }
      if (s == Step::cut) {
        if (r.status != 0 && (r.has_length || r.chunked)) {
          r.complete = false;
          out.responses.push_back(std::move(r));
        }
        out.cut_short = true;
        return;
      }
      r.wire_size = next - pos;
      out.responses.push_back(std::move(r));
      pos = next;
    }
  }

  // Finds a reading of every byte from pos on in which any response that
  // announces a body may also be an answer to HEAD without one.
  bool search(std::size_t pos, Reading& out) {
    if (pos == bytes_.size()) return true;
    if (failed_at_.count(pos) != 0) return false;
    Response r;
    std::size_t body_at = 0;
    Step s = read_head(pos, r, body_at);
    if (s == Step::cut) fail("bytes that end inside a response head");
    if (s == Step::ok) {
      std::size_t marker = out.responses.size();
      if (!r.bodyless) {
        Response with_body = r;
        std::size_t next = 0;
        Step b = read_body(body_at, with_body, next);
        if (b == Step::cut) fail("a body cut short");
        if (b == Step::ok) {
          with_body.wire_size = next - pos;
          out.responses.push_back(std::move(with_body));
          if (search(next, out)) return true;
          out.responses.resize(marker);
        }
      }
      if (r.bodyless || r.has_length || r.chunked) {
        r.bodyless = true;
        r.wire_size = body_at - pos;
        out.responses.push_back(std::move(r));
        if (search(body_at, out)) return true;
        out.responses.resize(marker);
      }
    }
    failed_at_.insert(pos);
    return false;
  }

  Step line(std::size_t& pos, std::string_view& text) {
    std::size_t lf = bytes_.find('\n', pos);
    if (lf == std::string_view::npos) return Step::cut;
    if (lf == pos || bytes_[lf - 1] != '\r') return fail("a line not ended by CRLF");
    text = bytes_.substr(pos, lf - 1 - pos);
    if (text.find('\r') != std::string_view::npos) return fail("a bare CR inside a line");
    pos = lf + 1;
    return Step::ok;
  }

  Step fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return Step::bad;
  }

  Step read_head(std::size_t pos, Response& r, std::size_t& body_at) {
    std::string_view status;
    if (Step s = line(pos, status); s != Step::ok) return s;
    if (status.size() < 13 || status.substr(0, 9) != "HTTP/1.1 " || status[12] != ' ' ||
        !(status[9] >= '1' && status[9] <= '9') || !(status[10] >= '0' && status[10] <= '9') ||
        !(status[11] >= '0' && status[11] <= '9')) {
      return fail("a malformed status line: " + std::string(status.substr(0, 80)));
    }
    r.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
    r.reason = std::string(status.substr(13));
    for (unsigned char c : r.reason) {
      if (c < 0x20 || c == 0x7f) return fail("a control byte in the reason phrase");
    }
    for (;;) {
      std::string_view f;
      if (Step s = line(pos, f); s != Step::ok) return s;
      if (f.empty()) break;
      std::size_t colon = f.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return fail("a field line without a name: " + std::string(f.substr(0, 80)));
      }
      std::string_view name = f.substr(0, colon);
      for (unsigned char c : name) {
        if (!is_tchar(c)) return fail("a field name that is no token: " + std::string(name.substr(0, 80)));
      }
      std::string_view value = f.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("a control byte in the value of " + std::string(name));
      }
      r.fields.emplace_back(std::string(name), std::string(value));
    }
    body_at = pos;
    const std::string* te = r.field("Transfer-Encoding");
    const std::string* cl = r.field("Content-Length");
    if (r.count("Content-Length") > 1) return fail("two Content-Length fields");
    if (r.count("Transfer-Encoding") > 1) return fail("two Transfer-Encoding fields");
    if (te != nullptr && cl != nullptr) return fail("both Content-Length and Transfer-Encoding");
    if (te != nullptr && *te != "chunked") return fail("a transfer coding other than chunked: " + *te);
    r.chunked = te != nullptr;
    if (cl != nullptr) {
      if (!parse_decimal(*cl, r.length)) return fail("a Content-Length that is no number: " + *cl);
      r.has_length = true;
    }
    if (r.status < 200 || r.status == 204 || r.status == 304) {
      if (r.chunked) return fail("a chunked body on a status that has none");
      if ((r.status < 200 || r.status == 204) && r.has_length) {
        return fail("a Content-Length on a status that has no body");
      }
      r.bodyless = true;
    }
    return Step::ok;
  }

  Step read_body(std::size_t pos, Response& r, std::size_t& next) {
    if (r.has_length) {
      if (bytes_.size() - pos < r.length) {
        r.body.assign(bytes_.substr(pos));
        return Step::cut;
      }
      r.body.assign(bytes_.substr(pos, static_cast<std::size_t>(r.length)));
      next = pos + static_cast<std::size_t>(r.length);
      return Step::ok;
    }
    if (r.chunked) {
      for (;;) {
        std::string_view size_line;
        if (Step s = line(pos, size_line); s != Step::ok) return s;
        std::uint64_t size = 0;
        if (!parse_hex(size_line, size)) {
          return fail("a malformed chunk size line: " + std::string(size_line.substr(0, 40)));
        }
        if (size == 0) {
          std::string_view end;
          if (Step s = line(pos, end); s != Step::ok) return s;
          if (!end.empty()) return fail("a trailer after the last chunk");
          next = pos;
          return Step::ok;
        }
        if (bytes_.size() - pos < size + 2) {
          r.body.append(bytes_.substr(pos));
          return Step::cut;
        }
        r.body.append(bytes_.substr(pos, static_cast<std::size_t>(size)));
        pos += static_cast<std::size_t>(size);
        if (bytes_.substr(pos, 2) != "\r\n") return fail("a chunk not followed by CRLF");
        pos += 2;
      }
    }
    r.until_close = true;
    r.body.assign(bytes_.substr(pos));
    next = bytes_.size();
    return Step::ok;
  }

  std::string_view bytes_;
  bool allow_head_;
  std::string error_;
  std::set<std::size_t> failed_at_;
};

}  // namespace detail

// Reads every response in bytes. With allow_head, any response that announces
// a body may also be an answer to HEAD without one, as a reader that does not
// know the requests must allow.
inline Reading read_responses(std::string_view bytes, bool allow_head = false) {
  return detail::Reader(bytes, allow_head).run();
}

}  // namespace wire
