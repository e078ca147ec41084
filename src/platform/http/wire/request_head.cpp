#include "platform/http/wire/request_head.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include "platform/http/field_syntax.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/wire/status_line.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

namespace beast_http = boost::beast::http;

RequestParser::RequestParser(Request& request) : request_(request) {
  header_limit(std::numeric_limits<std::uint32_t>::max());
  body_limit(boost::none);
}

void RequestParser::on_request_impl(beast_http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  request_.version = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = beast_http::error::bad_version; }

void RequestParser::on_field_impl(beast_http::field f, string_view name, string_view value, error_code&) {
  // Trailer fields of a chunked body are not part of the request head.
  if (in_trailer_) return;
  std::string_view v(value.data(), value.size());
  if (keep_fields || f == beast_http::field::host) request_.headers.add(std::string_view(name.data(), name.size()), v);
  switch (f) {
    case beast_http::field::host: ++host_fields; break;
    case beast_http::field::transfer_encoding:
      ++transfer_encodings;
      chunked_only = iequals(text::trim_blanks(v), "chunked");
      break;
    case beast_http::field::expect:
      if (iequals(text::trim_blanks(v), "100-continue")) expect_continue = true;
      break;
    default: break;
  }
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) {
  // The parser library lets control bytes stand in a quoted extension value,
  // where a front end may see a line end; such a chunk line is refused.
  if (!valid_chunk_extensions(std::string_view(extensions.data(), extensions.size()))) {
    ec = beast_http::error::bad_chunk_extension;
    return;
  }
  if (size == 0) in_trailer_ = true;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  if (discarding) {
    discarded += body.size();
    return body.size();
  }
  std::size_t n = std::min(body.size(), sink_size - sink_used);
  std::memcpy(sink + sink_used, body.data(), n);
  sink_used += n;
  return n;
}

std::string canned_response(std::string_view reply, std::string_view head) {
  constexpr std::string_view last_field = "Connection: close\r\n\r\n";
  const std::size_t at = reply.find(last_field);
  std::string out;
  out.reserve(reply.size() + 40);
  out.append(reply.substr(0, at)).append(date_field()).append(last_field);
  if (head.substr(0, 5) != "HEAD ") out.append(reply.substr(at + last_field.size()));
  return out;
}

namespace {

// What the allocator adds to each block at most: its header and the
// rounding of the size.
constexpr std::size_t block_overhead = 32;

// The heap memory behind a string; a short one lives inside it.
std::size_t heap_size(const std::string& s) noexcept {
  static const std::size_t inline_capacity = std::string().capacity();
  return s.capacity() > inline_capacity ? s.capacity() + 1 + block_overhead : 0;
}

}  // namespace

std::size_t parsed_size_bound(std::string_view head, std::size_t lines) noexcept {
  // The names and values of the fields are at most the head's bytes, and
  // the Host value is copied once more; the request line gives method,
  // target and up to five strings made from the target, a decoded path
  // grown by doubling among them.
  const std::size_t line = std::min(head.find('\n'), head.size());
  return lines * (sizeof(Headers::Field) + 2 * (block_overhead + 1)) + 2 * head.size() + 7 * line + 16 * block_overhead;
}

std::size_t parsed_size(const Request& request, std::size_t field_slots) noexcept {
  std::size_t bytes = std::max(field_slots, request.headers.size()) * sizeof(Headers::Field);
  for (const Headers::Field& f : request.headers) bytes += heap_size(f.name) + heap_size(f.value);
  for (const std::string* s : {&request.method, &request.target, &request.scheme, &request.authority, &request.path,
                               &request.query, &request.host, &request.remote_address}) {
    bytes += heap_size(*s);
  }
  return bytes;
}

std::size_t leading_empty_lines(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  return i;
}

HeadScan scan_head(std::string_view bytes, std::size_t& scanned, std::size_t& head_size) noexcept {
  const char* base = bytes.data();
  const std::size_t avail = bytes.size();
  std::size_t i = scanned;
  while (i < avail) {
    const void* hit = std::memchr(base + i, '\n', avail - i);
    if (hit == nullptr) {
      i = avail;
      break;
    }
    auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    // The bytes after a line feed decide whether it ends the head; until
    // they are here, the search resumes at it.
    if (lf + 1 >= avail) {
      i = lf;
      break;
    }
    std::size_t end = 0;
    if (base[lf + 1] == '\n') {
      end = lf + 2;
    } else if (base[lf + 1] == '\r') {
      if (lf + 2 >= avail) {
        i = lf;
        break;
      }
      if (base[lf + 2] == '\n') end = lf + 3;
    }
    if (end != 0) {
      if (end > head_limit) return HeadScan::too_large;
      head_size = end;
      return HeadScan::complete;
    }
    i = lf + 1;
  }
  scanned = i;
  return avail >= head_limit ? HeadScan::too_large : HeadScan::incomplete;
}

namespace {

// True when the request line names an HTTP version of the right shape other
// than 1.0 and 1.1.
bool names_other_version(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 9) return false;
  std::string_view v = line.substr(line.size() - 9);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (v.substr(0, 6) != " HTTP/" || !digit(v[6]) || v[7] != '.' || !digit(v[8])) return false;
  return !(v[6] == '1' && (v[8] == '0' || v[8] == '1'));
}

// True when a field line starts with a blank: an obs-fold, which a parser
// would join to the field before it while another reads it as a field of its
// own.
bool has_folded_line(std::string_view head) {
  for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size();
       i = head.find('\n', i + 1)) {
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
  }
  return false;
}

// Where the minor digit of "HTTP/1.<digit>" ends the request line when the
// digit is above 1, else npos: a later minor version of HTTP/1 is served as
// HTTP/1.1.
std::size_t later_minor_version(std::string_view head) {
  std::size_t end = head.find('\n');
  if (end == std::string_view::npos) return end;
  if (end > 0 && head[end - 1] == '\r') --end;
  std::string_view line = head.substr(0, end);
  if (line.size() < 9 || line.substr(line.size() - 9, 8) != " HTTP/1.") return std::string_view::npos;
  const char minor = line.back();
  return minor >= '2' && minor <= '9' ? line.size() - 1 : std::string_view::npos;
}

// A Host value may hold no blanks, controls or characters that no authority
// can contain.
bool valid_host_value(std::string_view host) {
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      return false;
    }
  }
  return true;
}

// Decodes the percent-escapes of a path that the URL parser has validated.
void percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      out.push_back(static_cast<char>(text::hex_value(in[i + 1]) * 16 + text::hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
}

bool parse_target(Request& request) {
  namespace urls = boost::urls;
  std::string_view target = request.target;
  if (target == "*") {
    if (request.method != "OPTIONS") return false;
    request.form = TargetForm::asterisk;
    return true;
  }
  if (request.method == "CONNECT" && !target.empty() && target.front() != '/') {
    auto authority = urls::parse_authority(target);
    if (!authority || authority->has_userinfo()) return false;
    request.form = TargetForm::authority;
    request.authority.assign(target);
    return true;
  }
  if (!target.empty() && target.front() == '/') {
    auto url = urls::parse_origin_form(target);
    if (!url) return false;
    request.form = TargetForm::origin;
    percent_decode(url->encoded_path(), request.path);
    request.has_query = url->has_query();
    request.query.assign(url->encoded_query());
  } else {
    auto url = urls::parse_absolute_uri(target);
    // User information has no place in an http target.
    if (!url || url->has_userinfo()) return false;
    request.form = TargetForm::absolute;
    request.scheme.assign(url->scheme());
    request.authority.assign(url->encoded_authority());
    if (!request.authority.empty()) request.host = request.authority;
    percent_decode(url->encoded_path(), request.path);
    request.has_query = url->has_query();
    request.query.assign(url->encoded_query());
  }
  return request.path.find('\0') == std::string::npos;
}

// The refusal for a parsed head that must not reach the handler, or empty.
std::string_view check_request(const RequestParser& p, Request& request) {
  if (p.host_fields > 1 || (p.host_fields == 0 && request.version >= 11)) return reply_400;
  if (p.transfer_encodings > 0) {
    // Beast lets an unknown coding stand beside a length; that framing is
    // ambiguous.
    if (p.content_length()) return reply_400;
    if (p.transfer_encodings > 1 || !p.chunked_only) return reply_501;
  }
  if (const std::string* host = request.headers.get("Host")) {
    if (!valid_host_value(*host)) return reply_400;
    if (request.version >= 11 && !valid_host(*host)) return reply_400;
    request.host = *host;
  }
  if (!parse_target(request)) return reply_400;
  return {};
}

}  // namespace

std::string_view read_head(std::string_view head, RequestParser& parser, Request& request) {
  if (has_folded_line(head)) return reply_400;
  std::string served_as_11;
  if (std::size_t minor = later_minor_version(head); minor != std::string_view::npos) {
    served_as_11.assign(head);
    served_as_11[minor] = '1';
    head = served_as_11;
  }
  boost::beast::error_code ec;
  parser.put(boost::asio::const_buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done()) {
    if (ec == beast_http::error::header_limit) return reply_431;
    if (ec == beast_http::error::bad_version && names_other_version(head)) return reply_505;
    return reply_400;
  }
  return check_request(parser, request);
}

}  // namespace platform::http
