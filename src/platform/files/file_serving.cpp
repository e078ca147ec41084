#include "platform/files/file_serving.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/files/file_faults.hpp"
#include "platform/http/headers.hpp"
#include "platform/mime/mime_sniff.hpp"
#include "platform/text/path_clean.hpp"
#include "platform/text/text.hpp"
#include "platform/text/time_format.hpp"

namespace platform {

namespace {

constexpr std::string_view html_type = "text/html; charset=utf-8";

// The size a multipart/byteranges answer may always reach, however small the
// file: part headers around a few small ranges cost far less than this.
constexpr std::uint64_t multipart_allowance = 64 * 1024;

bool is_get_or_head(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// The first value of a request field with surrounding whitespace removed, or
// nothing when the field is absent or holds only whitespace (an empty list).
std::optional<std::string_view> field(const Request& r, std::string_view name) {
  const std::string* v = r.headers.get(name);
  if (v == nullptr) return std::nullopt;
  std::string_view t = text::trim_blanks(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// True when any value of the named field lists the member "*". Commas inside
// quoted entity tags do not separate members.
bool lists_star(const Request& r, std::string_view name) {
  for (std::string_view value : r.headers.get_all(name)) {
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
      if (i < value.size()) {
        if (value[i] == '"') quoted = !quoted;
        if (quoted || value[i] != ',') continue;
      }
      if (text::trim_blanks(value.substr(start, i - start)) == "*") return true;
      start = i + 1;
    }
  }
  return false;
}

bool has_member(const Request& r, std::string_view name) {
  for (std::string_view value : r.headers.get_all(name)) {
    for (char c : value) {
      if (!is_ows(c) && c != ',') return true;
    }
  }
  return false;
}

std::optional<std::time_t> date_field(const Request& r, std::string_view name) {
  auto v = field(r, name);
  if (!v) return std::nullopt;
  std::time_t t = 0;
  if (!parse_http_date(*v, t)) return std::nullopt;
  return t;
}

// What the preconditions decided.
enum class Precondition { proceed, not_modified, failed };

// Evaluates the preconditions in the order of RFC 9110 section 13.2.2, with
// the modification time (0 when unknown) as the only validator. No entity tag
// exists, so only "*" can match an entity-tag list.
Precondition check_preconditions(const Request& r, std::time_t mtime) {
  if (has_member(r, "If-Match")) {
    if (!lists_star(r, "If-Match")) return Precondition::failed;
  } else if (mtime != 0) {
    auto since = date_field(r, "If-Unmodified-Since");
    if (since && mtime > *since) return Precondition::failed;
  }
  if (has_member(r, "If-None-Match")) {
    if (lists_star(r, "If-None-Match")) {
      return is_get_or_head(r) ? Precondition::not_modified : Precondition::failed;
    }
    // No entity tag matches, so the condition holds and If-Modified-Since is
    // not looked at.
    return Precondition::proceed;
  }
  if (is_get_or_head(r) && mtime != 0) {
    auto since = date_field(r, "If-Modified-Since");
    if (since && mtime <= *since) return Precondition::not_modified;
  }
  return Precondition::proceed;
}

// Whether If-Range lets the Range field apply: only a date equal to the
// modification time does; an entity tag never matches.
bool if_range_allows(const Request& r, std::time_t mtime) {
  auto v = field(r, "If-Range");
  if (!v) return true;
  if (v->front() == '"' || v->starts_with("W/")) return false;
  std::time_t t = 0;
  return mtime != 0 && parse_http_date(*v, t) && t == mtime;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

enum class RangeOutcome {
  ignore,         // no Range applies: the whole file goes out
  unsatisfiable,  // 416
  ranges,         // 206 with the ranges found
};

// Parses a decimal number of at least one digit; values past the largest
// uint64 saturate, as no file is that large.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    v = (v > (max - d) / 10) ? max : v * 10 + d;
  }
  out = v;
  return true;
}

// Parses one range of a Range header and, when it overlaps a file of size bytes, appends
// the part of the file it selects. Returns false on a syntax error.
bool parse_one_range(std::string_view part, std::uint64_t size, std::vector<ByteRange>& out) {
  std::size_t dash = part.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view first_text = part.substr(0, dash);
  std::string_view last_text = part.substr(dash + 1);
  if (first_text.empty()) {
    std::uint64_t suffix = 0;
    if (!parse_number(last_text, suffix)) return false;
    if (suffix > 0 && size > 0) {
      std::uint64_t length = suffix < size ? suffix : size;
      out.push_back({size - length, length});
    }
    return true;
  }
  std::uint64_t first = 0;
  if (!parse_number(first_text, first)) return false;
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!last_text.empty()) {
    if (!parse_number(last_text, last)) return false;
    if (last < first) return false;
  }
  if (first < size) {
    if (last >= size) last = size - 1;
    out.push_back({first, last - first + 1});
  }
  return true;
}

// Reads a Range field value for a file of size bytes into the parts of the
// file it selects. Ranges are kept in the order given and are not merged.
RangeOutcome parse_ranges(std::string_view value, std::uint64_t size, std::vector<ByteRange>& out) {
  std::size_t eq = value.find('=');
  if (!iequals(value.substr(0, eq), "bytes")) return RangeOutcome::ignore;
  if (eq == std::string_view::npos) return RangeOutcome::unsatisfiable;
  std::string_view set = value.substr(eq + 1);
  bool any = false;
  std::size_t start = 0;
  while (start <= set.size()) {
    std::size_t comma = set.find(',', start);
    if (comma == std::string_view::npos) comma = set.size();
    std::string_view part = text::trim_blanks(set.substr(start, comma - start));
    start = comma + 1;
    // Empty list members are allowed and mean nothing.
    if (part.empty()) continue;
    any = true;
    if (!parse_one_range(part, size, out)) return RangeOutcome::unsatisfiable;
  }
  if (!any || out.empty()) return RangeOutcome::unsatisfiable;
  std::uint64_t sum = 0;
  for (const ByteRange& br : out) {
    // More bytes than the file holds: the client is better served whole.
    if (br.length > size - sum) return RangeOutcome::ignore;
    sum += br.length;
  }
  return RangeOutcome::ranges;
}

// Fills head with up to sniff_length bytes from the start of fd; false with
// the errno value in error when a read fails.
bool read_head(int fd, std::string& head, int& error) {
  head.resize(sniff_length);
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return true;
}

// The Content-Type of the file: one already set by the caller, else by the
// name's extension, else sniffed. Nothing, with the errno value in error,
// when the file cannot be read.
std::optional<std::string> content_type(ResponseWriter& w, std::string_view name, int fd, const MimeTypes& types,
                                        int& error) {
  if (const std::string* set = w.header().get("Content-Type")) return *set;
  std::string_view by_name = types.by_name(name);
  if (!by_name.empty()) return std::string(by_name);
  std::string head;
  if (!read_head(fd, head, error)) return std::nullopt;
  return std::string(sniff_content_type(head));
}

// A fresh multipart boundary of 32 lower-case hex digits from a generator
// seeded once per thread.
std::string make_boundary() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  std::string out;
  out.reserve(32);
  for (int word = 0; word < 2; ++word) {
    std::uint64_t bits = generator();
    for (int i = 0; i < 16; ++i) {
      out.push_back(text::hex_digit(static_cast<unsigned>(bits & 0xf)));
      bits >>= 4;
    }
  }
  return out;
}

std::string content_range(std::uint64_t first, std::uint64_t length, std::uint64_t size) {
  std::string out = "bytes ";
  out += std::to_string(first);
  out += '-';
  out += std::to_string(first + length - 1);
  out += '/';
  out += std::to_string(size);
  return out;
}

// Writes the header of one body part into out. Parts after the first begin
// with the line break that ends the previous part's bytes; the body itself
// begins directly with the first delimiter.
void part_header(std::string& out, bool first_part, std::string_view boundary, std::string_view type,
                 const ByteRange& br, std::uint64_t size) {
  out.clear();
  if (!first_part) out += "\r\n";
  out += "--";
  out += boundary;
  out += "\r\n";
  if (!type.empty()) {
    out += "Content-Type: ";
    out += type;
    out += "\r\n";
  }
  out += "Content-Range: ";
  out += content_range(br.first, br.length, size);
  out += "\r\n\r\n";
}

bool wrote_all(const WriteResult& res, std::uint64_t want) { return !res.error && res.count == want; }

// The length of the multipart body for ranges, counted from the same part
// headers that send_multipart writes; nothing once it would pass limit.
std::optional<std::uint64_t> multipart_length(std::string_view boundary, std::string_view type,
                                              const std::vector<ByteRange>& ranges, std::uint64_t size,
                                              std::uint64_t limit) {
  // The closing delimiter: a line break, "--", the boundary, "--" and a line break.
  std::uint64_t length = boundary.size() + 8;
  std::string header;
  for (std::size_t i = 0; i < ranges.size() && length <= limit; ++i) {
    part_header(header, i == 0, boundary, type, ranges[i], size);
    length += header.size() + ranges[i].length;
  }
  if (length > limit) return std::nullopt;
  return length;
}

void send_multipart(ResponseWriter& w, bool head_only, int fd, std::uint64_t size, std::string_view type,
                    const std::vector<ByteRange>& ranges, std::string_view boundary, std::uint64_t length) {
  Headers& h = w.header();
  h.set("Accept-Ranges", "bytes");
  h.set("Content-Type", "multipart/byteranges; boundary=" + std::string(boundary));
  h.set("Content-Length", std::to_string(length));
  w.write_header(206);
  if (head_only) return;

  std::string header;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    part_header(header, i == 0, boundary, type, ranges[i], size);
    if (!wrote_all(w.write(header), header.size())) return;
    if (!wrote_all(w.send_file(fd, ranges[i].first, ranges[i].length), ranges[i].length)) return;
  }
  w.write("\r\n--" + std::string(boundary) + "--\r\n");
}

constexpr std::string_view unsatisfiable_text = "requested range not satisfiable\n";

// The 416 answer: the file's size in Content-Range and a short plain text.
void answer_unsatisfiable(ResponseWriter& w, bool head_only, std::uint64_t size) {
  Headers& h = w.header();
  h.set("Content-Range", "bytes */" + std::to_string(size));
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Content-Length", std::to_string(unsatisfiable_text.size()));
  w.write_header(416);
  if (!head_only) w.write(unsatisfiable_text);
}

void answer_without_body(ResponseWriter& w, int status) {
  Headers& h = w.header();
  h.erase("Content-Type");
  h.erase("Content-Length");
  w.write_header(status);
}

}  // namespace

void serve_file_content(ResponseWriter& w, const Request& r, std::string_view name, int fd, const struct stat& st,
                        const MimeTypes& types) {
  const std::time_t mtime = st.st_mtime;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool head_only = r.method == "HEAD";

  if (mtime != 0) w.header().set("Last-Modified", format_http_date(mtime));

  switch (check_preconditions(r, mtime)) {
    case Precondition::not_modified: answer_without_body(w, 304); return;
    case Precondition::failed: answer_without_body(w, 412); return;
    case Precondition::proceed: break;
  }

  std::vector<ByteRange> ranges;
  RangeOutcome outcome = RangeOutcome::ignore;
  auto range = field(r, "Range");
  if (range && is_get_or_head(r) && if_range_allows(r, mtime)) outcome = parse_ranges(*range, size, ranges);
  if (outcome == RangeOutcome::unsatisfiable) {
    answer_unsatisfiable(w, head_only, size);
    return;
  }

  int error = 0;
  std::optional<std::string> type = content_type(w, name, fd, types, error);
  if (!type) {
    // The file is open, so it exists: only the server's own want of memory
    // is worth a retry, anything else is a fault.
    const FileFault fault =
        classify_file_error(error) == FileFault::exhausted ? FileFault::exhausted : FileFault::failed;
    w.header().erase("Last-Modified");
    answer_file_fault(w, fault, name, "read", error);
    return;
  }

  if (outcome == RangeOutcome::ranges && ranges.size() > 1) {
    std::string boundary = make_boundary();
    // Part headers count: an answer larger than both the whole file and the
    // fixed allowance would let a short Range field multiply the bytes sent,
    // so the file goes out whole. Below the allowance nothing is amplified
    // that matters, and small files keep their multipart answers.
    const std::uint64_t limit = std::max(size, multipart_allowance);
    if (auto length = multipart_length(boundary, *type, ranges, size, limit)) {
      send_multipart(w, head_only, fd, size, *type, ranges, boundary, *length);
      return;
    }
    outcome = RangeOutcome::ignore;
  }

  Headers& h = w.header();
  h.set("Accept-Ranges", "bytes");
  h.set("Content-Type", *type);
  std::uint64_t first = 0;
  std::uint64_t length = size;
  int status = 200;
  if (outcome == RangeOutcome::ranges) {
    first = ranges.front().first;
    length = ranges.front().length;
    status = 206;
    h.set("Content-Range", content_range(first, length, size));
  }
  h.set("Content-Length", std::to_string(length));
  w.write_header(status);
  if (!head_only && length > 0) w.send_file(fd, first, length);
}

void redirect_found(ResponseWriter& w, const Request& r, std::string_view location) {
  Headers& h = w.header();
  h.set("Location", location);
  if (!is_get_or_head(r)) {
    w.write_header(302);
    return;
  }
  std::string body = "<a href=\"" + html_escape(location) + "\">Found</a>.\n\n";
  h.set("Content-Type", html_type);
  h.set("Content-Length", std::to_string(body.size()));
  w.write_header(302);
  if (r.method == "GET") w.write(body);
}

}  // namespace platform
