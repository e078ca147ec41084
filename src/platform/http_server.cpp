#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// Instrumented g++ builds see Beast's optional Content-Length as maybe unset,
// wherever the parser's code is inlined; clang has no such warning.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include "platform/console.hpp"
#include "platform/mime_sniff.hpp"
#include "platform/time_format.hpp"

namespace platform {

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

// A request head must end within this many bytes of its first byte.
constexpr std::size_t head_limit = 1'052'672;
// The read buffer starts small and grows only for long heads or trailers.
constexpr std::size_t initial_buffer_size = 16 * 1024;
constexpr std::size_t max_buffer_size = head_limit + 4096;
// Body bytes held back to send a Content-Length.
constexpr std::size_t hold_back_size = 2048;
// Output bytes gathered before a write once the length is settled.
constexpr std::size_t coalesce_size = 16 * 1024;
// An unread request body up to this size is read and thrown away after the
// handler, so that the connection can stay open.
constexpr std::uint64_t discard_limit = 256 * 1024;
// How long a closing connection keeps reading what the peer still sends, so
// that the peer sees the response instead of a reset.
constexpr std::chrono::milliseconds linger_time{500};
// A body read at least this large goes straight from the socket to the
// caller's buffer.
constexpr std::size_t direct_read_size = 4096;

constexpr std::chrono::milliseconds first_retry_delay{5};
constexpr std::chrono::milliseconds max_retry_delay{1000};

constexpr std::string_view reply_400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view reply_431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view reply_501 =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n501 Not Implemented";
constexpr std::string_view reply_505 =
    "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n505 HTTP Version Not Supported";
constexpr std::string_view reply_continue = "HTTP/1.1 100 Continue\r\n\r\n";

// Connection threads get a stack of their own size; instrumented builds need
// far more than plain ones.
constexpr std::size_t connection_stack_size() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::size_t{8} << 20;
#else
  return std::size_t{512} << 10;
#endif
}

// The system's text for an error number, in lower case.
std::string error_text(int error) {
  char buffer[256];
  std::string text = ::strerror_r(error, buffer, sizeof buffer);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string_view reason_phrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// "HTTP/1.1 <code> <reason>\r\n" for every code from 100 to 999, made once.
std::string_view status_line(int code) {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out(900);
    for (int c = 100; c < 1000; ++c) {
      std::string& line = out[static_cast<std::size_t>(c - 100)];
      line = "HTTP/1.1 " + std::to_string(c) + ' ';
      std::string_view reason = reason_phrase(c);
      if (reason.empty()) {
        line.append("status code ").append(std::to_string(c));
      } else {
        line.append(reason);
      }
      line.append("\r\n");
    }
    return out;
  }();
  return lines[static_cast<std::size_t>(code - 100)];
}

// "Date: <IMF-fixdate>\r\n", formatted at most once a second per thread.
std::string_view date_field() {
  struct Cache {
    std::time_t second = -1;
    std::string field;
  };
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    cache.field.assign("Date: ").append(format_http_date(now)).append("\r\n");
    cache.second = now;
  }
  return cache.field;
}

// The wait as a number and a unit: 5ms, 640ms, 1s.
std::string format_delay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list holds token, in any letter case.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A decimal Content-Length without sign, blanks or overflow.
bool parse_length(std::string_view text, std::uint64_t& out) {
  text = trim(text);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A response field name must be a token; anything else would corrupt the head.
bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == ':' || c == '"' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
        c == ']' || c == '{' || c == '}') {
      return false;
    }
  }
  return true;
}

// Appends "name: value\r\n"; line breaks inside the value become blanks, so
// that no value can start a field or a body of its own.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n");
}

void append_number(std::string& out, std::uint64_t n, int base = 10) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, base);
  out.append(digits, end);
}

// A Host value may hold no blanks, controls or characters that no authority
// can contain.
bool valid_host_value(std::string_view host) {
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return false;
    }
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes the percent-escapes of a path that the URL parser has validated.
void percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      out.push_back(static_cast<char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
}

// True when the request line names an HTTP version of the right shape other
// than 1.0 and 1.1.
bool names_other_version(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 9) return false;
  std::string_view v = line.substr(line.size() - 9);
  if (v.substr(0, 6) != " HTTP/" || !is_digit(v[6]) || v[7] != '.' || !is_digit(v[8])) return false;
  return !(v[6] == '1' && (v[8] == '0' || v[8] == '1'));
}

// "ip:port", or "[ip6]:port"; IPv4 peers on a dual-stack socket appear
// without their IPv6 mapping.
std::string format_peer(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  std::string out;
  if (addr.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
    port = ntohs(a6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      ::inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], text, sizeof text);
      out.append(text);
    } else {
      ::inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
      out.append("[").append(text).append("]");
    }
  } else if (addr.ss_family == AF_INET) {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(addr);
    port = ntohs(a4.sin_port);
    ::inet_ntop(AF_INET, &a4.sin_addr, text, sizeof text);
    out.append(text);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

bool temporary_accept_error(int e) {
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Sends every byte of the pieces, going on after short writes. A peer that
// has gone yields an error, never a signal.
std::error_code send_all(int fd, iovec* iov, int count, int flags = 0) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

iovec piece(std::string_view s) { return {const_cast<char*>(s.data()), s.size()}; }

// The registry of open connections, shared by the accepting thread, the
// connection threads and stop().
struct ConnectionLink {
  int fd = -1;
  ConnectionLink* prev = nullptr;
  ConnectionLink* next = nullptr;
};

struct ServerCore {
  Handler handler;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::string address;  // "[::]:port" or "0.0.0.0:port"
  std::atomic<bool> stopping{false};
  std::mutex lock;
  std::condition_variable changed;
  ConnectionLink live;  // sentinel of a circular list
  std::size_t live_count = 0;
  std::size_t reapers = 0;
  std::vector<pthread_t> finished;

  ServerCore() { live.prev = live.next = &live; }

  // Links a new connection, unless the server is stopping.
  bool enter(ConnectionLink& link) {
    std::lock_guard<std::mutex> hold(lock);
    if (stopping.load()) return false;
    link.prev = live.prev;
    link.next = &live;
    live.prev->next = &link;
    live.prev = &link;
    ++live_count;
    return true;
  }

  void unlink(ConnectionLink& link) {
    link.prev->next = link.next;
    link.next->prev = link.prev;
    link.prev = link.next = nullptr;
    --live_count;
  }

  // Called by a connection thread as its last act: afterwards only stop()
  // or the accepting thread touches it, to join it.
  void leave(ConnectionLink& link) {
    {
      std::lock_guard<std::mutex> hold(lock);
      unlink(link);
      finished.push_back(pthread_self());
    }
    changed.notify_all();
  }

  // Joins the threads that have ended, from the accepting thread.
  void reap() {
    std::vector<pthread_t> done;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (finished.empty() || stopping.load()) return;
      done.swap(finished);
      ++reapers;
    }
    for (pthread_t t : done) ::pthread_join(t, nullptr);
    {
      std::lock_guard<std::mutex> hold(lock);
      --reapers;
    }
    changed.notify_all();
  }
};

class Connection;

// Beast's request parser, fed from the connection's own buffer. It fills the
// Request as it goes and hands chunked body data to the reader's buffer.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {
    header_limit(std::numeric_limits<std::uint32_t>::max());
    body_limit(boost::none);
  }

  int host_fields = 0;
  int transfer_encodings = 0;
  bool chunked_only = false;  // the one Transfer-Encoding is "chunked"
  bool expect_continue = false;

  // Where chunk data goes; with discarding set, it is counted and dropped.
  char* sink = nullptr;
  std::size_t sink_size = 0;
  std::size_t sink_used = 0;
  bool discarding = false;
  std::uint64_t discarded = 0;

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = version;
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;
  }

  void on_field_impl(http::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    // Trailer fields of a chunked body are not part of the request head.
    if (in_trailer_) return;
    std::string_view v(value.data(), value.size());
    request_.headers.add(std::string_view(name.data(), name.size()), v);
    switch (f) {
      case http::field::host:
        ++host_fields;
        break;
      case http::field::transfer_encoding:
        ++transfer_encodings;
        chunked_only = iequals(trim(v), "chunked");
        break;
      case http::field::expect:
        if (iequals(trim(v), "100-continue")) expect_continue = true;
        break;
      default:
        break;
    }
  }

  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override { return body.size(); }

  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code&) override {
    if (size == 0) in_trailer_ = true;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    if (discarding) {
      discarded += body.size();
      return body.size();
    }
    std::size_t n = std::min(body.size(), sink_size - sink_used);
    std::memcpy(sink + sink_used, body.data(), n);
    sink_used += n;
    return n;
  }

  void on_finish_impl(error_code&) override {}

  Request& request_;
  bool in_trailer_ = false;
};

// How the response body is delimited on the wire.
enum class Framing {
  pending,      // held back; the length is not known yet
  length,       // Content-Length
  chunked,      // Transfer-Encoding: chunked
  until_close,  // the connection's close ends it
  none,         // no body goes out (HEAD, 1xx, 204, 304)
};

enum class BodyKind { none, length, chunked };

// One accepted connection and everything that one request on it needs; the
// buffers live as long as the connection and serve every request on it.
class Connection final : public ResponseWriter, public BodyReader {
 public:
  Connection(ServerCore& server, int fd, std::string peer) : server_(server) {
    link.fd = fd;
    request_.remote_address = std::move(peer);
  }

  ConnectionLink link;

  void run() noexcept;
  ServerCore& server() { return server_; }

  // ResponseWriter
  Headers& header() override { return headers_; }
  void write_header(int status) override;
  WriteResult write(std::string_view bytes) override;
  WriteResult send_file(int fd, std::uint64_t offset, std::uint64_t count) override;

  // BodyReader
  std::size_t read(char* data, std::size_t size) override;

 private:
  enum class HeadResult { ok, closed, too_large };

  int fd() const { return link.fd; }

  bool serve_one();
  HeadResult read_head(std::size_t& head_size);
  std::string_view check_request();
  bool parse_target();
  void reset_request();
  void reset_response();
  void finish_response();
  void reply_and_close(std::string_view bytes);

  bool fill_input();
  std::size_t buffered() const { return in_end_ - in_begin_; }
  std::size_t read_chunked(char* data, std::size_t size);
  bool discard_length();
  bool discard_chunked(std::uint64_t limit);
  void send_continue();

  void commit();
  void finish_head(std::string_view sniffed, bool add_length, std::uint64_t length);
  std::string_view sniff(std::string_view extra) const;
  std::string_view sniff_file(int fd, std::uint64_t offset, std::uint64_t count) const;
  void choose_open_framing();
  WriteResult spill(std::string_view bytes);
  WriteResult hold_file(int fd, std::uint64_t offset, std::uint64_t count);
  bool settle_body_before_reply();
  void emit(std::string_view bytes);
  void emit_chunk(std::string_view bytes);
  void flush(int flags = 0);
  void send_pieces(iovec* iov, int count, int flags = 0);
  WriteResult copy_file(int fd, std::uint64_t offset, std::uint64_t count);
  void linger();

  ServerCore& server_;

  // Input: bytes received and not yet consumed are [in_begin_, in_end_).
  std::unique_ptr<char[]> in_;
  std::size_t in_cap_ = 0;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;

  Request request_;
  std::optional<RequestParser> parser_;
  BodyKind body_kind_ = BodyKind::none;
  std::uint64_t body_left_ = 0;
  bool body_done_ = true;
  bool body_failed_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;

  Headers headers_;
  int status_ = 0;
  Framing framing_ = Framing::pending;
  bool head_request_ = false;
  bool body_allowed_ = true;
  bool has_type_ = false;
  bool has_date_ = false;
  bool head_complete_ = false;  // every field is in head_
  bool head_sent_ = false;
  bool close_after_ = false;
  bool write_failed_ = false;
  std::error_code write_error_;
  std::uint64_t declared_ = 0;  // an explicit Content-Length
  std::uint64_t written_ = 0;   // body bytes accepted under it
  std::string head_;            // the response head until it goes out
  std::string out_;             // held-back or gathered body bytes
};

void Connection::run() noexcept {
  bool graceful = false;
  try {
    in_cap_ = initial_buffer_size;
    in_.reset(new char[in_cap_]);
    head_.reserve(1024);
    out_.reserve(coalesce_size + 64);
    while (serve_one()) {
    }
    graceful = close_after_ && !write_failed_;
  } catch (const std::exception& e) {
    console::stamped_error("http: panic serving " + request_.remote_address + ": " + e.what());
  } catch (...) {
    console::stamped_error("http: panic serving " + request_.remote_address);
  }
  if (graceful) linger();
}

// Reads the next request head into the buffer. Leading empty lines are
// skipped; head_size counts the head's bytes from in_begin_.
Connection::HeadResult Connection::read_head(std::size_t& head_size) {
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  // A buffer that grew for one long head goes back to its usual size.
  if (in_cap_ > initial_buffer_size && buffered() <= initial_buffer_size) {
    std::unique_ptr<char[]> smaller(new char[initial_buffer_size]);
    std::memcpy(smaller.get(), in_.get() + in_begin_, buffered());
    in_end_ = buffered();
    in_begin_ = 0;
    in_ = std::move(smaller);
    in_cap_ = initial_buffer_size;
  }
  std::size_t scanned = 0;  // offset from in_begin_ where the search resumes
  for (;;) {
    if (scanned == 0) {
      while (in_begin_ < in_end_ && (in_[in_begin_] == '\r' || in_[in_begin_] == '\n')) ++in_begin_;
    }
    const char* base = in_.get() + in_begin_;
    std::size_t avail = buffered();
    std::size_t i = scanned;
    while (i < avail) {
      const void* hit = std::memchr(base + i, '\n', avail - i);
      if (hit == nullptr) {
        i = avail;
        break;
      }
      std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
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
        if (end > head_limit) return HeadResult::too_large;
        head_size = end;
        return HeadResult::ok;
      }
      i = lf + 1;
    }
    scanned = i;
    if (avail >= head_limit) return HeadResult::too_large;
    // Compacting moves the request to the front; offsets from in_begin_
    // stay valid.
    if (!fill_input()) return HeadResult::closed;
  }
}

bool Connection::fill_input() {
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  if (in_end_ == in_cap_) {
    if (in_begin_ > 0) {
      std::memmove(in_.get(), in_.get() + in_begin_, buffered());
      in_end_ = buffered();
      in_begin_ = 0;
    } else if (in_cap_ < max_buffer_size) {
      std::size_t cap = std::min(in_cap_ * 2, max_buffer_size);
      std::unique_ptr<char[]> bigger(new char[cap]);
      std::memcpy(bigger.get(), in_.get(), in_end_);
      in_ = std::move(bigger);
      in_cap_ = cap;
    } else {
      return false;
    }
  }
  for (;;) {
    ssize_t n = ::recv(fd(), in_.get() + in_end_, in_cap_ - in_end_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in_end_ += static_cast<std::size_t>(n);
    return true;
  }
}

void Connection::reset_request() {
  request_.method.clear();
  request_.target.clear();
  request_.form = TargetForm::origin;
  request_.scheme.clear();
  request_.authority.clear();
  request_.path.clear();
  request_.query.clear();
  request_.has_query = false;
  request_.host.clear();
  request_.version = 11;
  request_.headers.clear();
  request_.context = Context();
  request_.body = this;
}

void Connection::reset_response() {
  headers_.clear();
  status_ = 0;
  framing_ = Framing::pending;
  head_request_ = request_.method == "HEAD";
  body_allowed_ = true;
  has_type_ = false;
  has_date_ = false;
  head_complete_ = false;
  head_sent_ = false;
  write_failed_ = false;
  write_error_.clear();
  declared_ = 0;
  written_ = 0;
  head_.clear();
  out_.clear();
  // The request's own wishes decide persistence unless something later
  // forces a close.
  const std::string* connection = request_.headers.get("Connection");
  if (request_.version >= 11) {
    close_after_ = connection != nullptr && has_token(*connection, "close");
  } else {
    close_after_ = connection == nullptr || !has_token(*connection, "keep-alive");
  }
}

// Serves one request; false when the connection is to end.
bool Connection::serve_one() {
  std::size_t head_size = 0;
  switch (read_head(head_size)) {
    case HeadResult::closed:
      return false;
    case HeadResult::too_large:
      reply_and_close(reply_431);
      return false;
    case HeadResult::ok:
      break;
  }

  reset_request();
  parser_.emplace(request_);
  error_code ec;
  std::string_view head(in_.get() + in_begin_, head_size);
  parser_->put(boost::asio::const_buffer(head.data(), head.size()), ec);
  if (ec || !parser_->is_header_done()) {
    if (ec == http::error::header_limit) {
      reply_and_close(reply_431);
    } else if (ec == http::error::bad_version && names_other_version(head)) {
      reply_and_close(reply_505);
    } else {
      reply_and_close(reply_400);
    }
    return false;
  }
  in_begin_ += head_size;

  std::string_view refusal = check_request();
  if (!refusal.empty()) {
    reply_and_close(refusal);
    return false;
  }

  if (parser_->chunked()) {
    body_kind_ = BodyKind::chunked;
    body_done_ = false;
  } else if (auto length = parser_->content_length(); length && *length > 0) {
    body_kind_ = BodyKind::length;
    body_left_ = *length;
    body_done_ = false;
  } else {
    body_kind_ = BodyKind::none;
    body_done_ = true;
  }
  body_failed_ = false;
  expect_continue_ = parser_->expect_continue && request_.version >= 11 && !body_done_;
  continue_sent_ = false;

  reset_response();
  // A chunked HTTP/1.0 request is not to be trusted with a second request.
  if (body_kind_ == BodyKind::chunked && request_.version < 11) close_after_ = true;

  // OPTIONS * is answered here: 200 with an empty body.
  if (request_.form != TargetForm::asterisk) {
    try {
      server_.handler(*this, request_);
    } catch (const std::exception& e) {
      console::stamped_error("http: panic serving " + request_.remote_address + ": " + e.what());
      return false;
    } catch (...) {
      console::stamped_error("http: panic serving " + request_.remote_address);
      return false;
    }
  }
  finish_response();
  return !close_after_ && !write_failed_;
}

// The reply for a request that must not reach the handler, or empty.
std::string_view Connection::check_request() {
  const RequestParser& p = *parser_;
  if (p.host_fields > 1 || (p.host_fields == 0 && request_.version >= 11)) return reply_400;
  if (p.transfer_encodings > 0) {
    // Beast lets an unknown coding stand beside a length; that framing is
    // ambiguous.
    if (p.content_length()) return reply_400;
    if (p.transfer_encodings > 1 || !p.chunked_only) return reply_501;
  }
  if (const std::string* host = request_.headers.get("Host")) {
    if (!valid_host_value(*host)) return reply_400;
    request_.host = *host;
  }
  if (!parse_target()) return reply_400;
  return {};
}

bool Connection::parse_target() {
  namespace urls = boost::urls;
  std::string_view target = request_.target;
  if (target == "*") {
    if (request_.method != "OPTIONS") return false;
    request_.form = TargetForm::asterisk;
    return true;
  }
  if (request_.method == "CONNECT" && !target.empty() && target.front() != '/') {
    auto authority = urls::parse_authority(target);
    if (!authority || authority->has_userinfo()) return false;
    request_.form = TargetForm::authority;
    request_.authority.assign(target);
    return true;
  }
  if (!target.empty() && target.front() == '/') {
    auto url = urls::parse_origin_form(target);
    if (!url) return false;
    request_.form = TargetForm::origin;
    percent_decode(url->encoded_path(), request_.path);
    request_.has_query = url->has_query();
    request_.query.assign(url->encoded_query());
  } else {
    auto url = urls::parse_absolute_uri(target);
    if (!url) return false;
    request_.form = TargetForm::absolute;
    request_.scheme.assign(url->scheme());
    request_.authority.assign(url->encoded_authority());
    if (!request_.authority.empty()) request_.host = request_.authority;
    percent_decode(url->encoded_path(), request_.path);
    request_.has_query = url->has_query();
    request_.query.assign(url->encoded_query());
  }
  return request_.path.find('\0') == std::string::npos;
}

// Sends a reply of the server's own and marks the connection for a close.
void Connection::reply_and_close(std::string_view bytes) {
  iovec iov = piece(bytes);
  std::error_code error = send_all(fd(), &iov, 1);
  close_after_ = true;
  write_failed_ = static_cast<bool>(error);
}

// Stops sending, then reads and drops what the peer still sends for a
// short while, so that the peer reads the response before the close.
void Connection::linger() {
  ::shutdown(fd(), SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + linger_time;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(fd(), in_.get(), in_cap_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// ---- request body ----

void Connection::send_continue() {
  continue_sent_ = true;
  if (head_sent_) return;
  iovec iov = piece(reply_continue);
  if (send_all(fd(), &iov, 1)) body_failed_ = true;
}

std::size_t Connection::read(char* data, std::size_t size) {
  if (size == 0 || body_done_ || body_failed_) return 0;
  if (expect_continue_ && !continue_sent_) {
    send_continue();
    if (body_failed_) return 0;
  }
  if (body_kind_ == BodyKind::chunked) return read_chunked(data, size);

  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, body_left_));
  std::size_t got = 0;
  if (buffered() > 0) {
    got = std::min(want, buffered());
    std::memcpy(data, in_.get() + in_begin_, got);
    in_begin_ += got;
  } else if (want >= direct_read_size) {
    for (;;) {
      ssize_t n = ::recv(fd(), data, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        body_failed_ = true;
        return 0;
      }
      got = static_cast<std::size_t>(n);
      break;
    }
  } else {
    if (!fill_input()) {
      body_failed_ = true;
      return 0;
    }
    got = std::min(want, buffered());
    std::memcpy(data, in_.get() + in_begin_, got);
    in_begin_ += got;
  }
  body_left_ -= got;
  if (body_left_ == 0) body_done_ = true;
  return got;
}

std::size_t Connection::read_chunked(char* data, std::size_t size) {
  RequestParser& p = *parser_;
  p.sink = data;
  p.sink_size = size;
  p.sink_used = 0;
  while (p.sink_used == 0) {
    if (p.is_done()) {
      body_done_ = true;
      break;
    }
    error_code ec;
    std::size_t n = 0;
    if (buffered() > 0) {
      n = p.put(boost::asio::const_buffer(in_.get() + in_begin_, buffered()), ec);
      in_begin_ += n;
    } else {
      ec = http::error::need_more;
    }
    if (ec == http::error::need_more) {
      if (!fill_input()) {
        body_failed_ = true;
        break;
      }
    } else if (ec) {
      body_failed_ = true;
      break;
    }
  }
  if (p.is_done()) body_done_ = true;
  if (body_failed_) close_after_ = true;
  return p.sink_used;
}

bool Connection::discard_length() {
  while (body_left_ > 0) {
    if (buffered() == 0 && !fill_input()) return false;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, buffered()));
    in_begin_ += n;
    body_left_ -= n;
  }
  body_done_ = true;
  return true;
}

bool Connection::discard_chunked(std::uint64_t limit) {
  RequestParser& p = *parser_;
  p.discarding = true;
  p.discarded = 0;
  while (!p.is_done()) {
    if (p.discarded > limit) return false;
    error_code ec;
    if (buffered() > 0) {
      in_begin_ += p.put(boost::asio::const_buffer(in_.get() + in_begin_, buffered()), ec);
    } else {
      ec = http::error::need_more;
    }
    if (ec == http::error::need_more) {
      if (!fill_input()) return false;
    } else if (ec) {
      return false;
    }
  }
  body_done_ = true;
  return true;
}

// ---- response ----

void Connection::write_header(int status) {
  if (status_ != 0) return;
  status_ = (status >= 100 && status <= 999) ? status : 500;
  commit();
}

// Fixes the status and copies the handler's fields into the head; later
// changes to the header map have no effect.
void Connection::commit() {
  body_allowed_ = !(status_ < 200 || status_ == 204 || status_ == 304);
  head_.assign(status_line(status_));
  bool have_length = false;
  for (const Headers::Field& f : headers_) {
    std::string_view name = f.name;
    if (!valid_field_name(name)) continue;
    // The server frames the body and decides persistence itself.
    if (iequals(name, "Transfer-Encoding")) continue;
    if (iequals(name, "Connection")) {
      if (has_token(f.value, "close")) close_after_ = true;
      continue;
    }
    if (iequals(name, "Content-Length")) {
      std::uint64_t n = 0;
      if (have_length || status_ < 200 || status_ == 204 || !parse_length(f.value, n)) continue;
      have_length = true;
      declared_ = n;
      if (body_allowed_) framing_ = Framing::length;
    } else if (iequals(name, "Content-Type")) {
      has_type_ = true;
    } else if (iequals(name, "Date")) {
      has_date_ = true;
    }
    append_field(head_, name, f.value);
  }
  if (!body_allowed_) framing_ = Framing::none;
}

// Completes the head with the fields the server adds.
void Connection::finish_head(std::string_view sniffed, bool add_length, std::uint64_t length) {
  if (!has_type_ && !sniffed.empty()) append_field(head_, "Content-Type", sniffed);
  if (!has_date_) head_.append(date_field());
  if (add_length) {
    head_.append("Content-Length: ");
    append_number(head_, length);
    head_.append("\r\n");
  } else if (framing_ == Framing::chunked) {
    head_.append("Transfer-Encoding: chunked\r\n");
  }
  if (close_after_) {
    head_.append("Connection: close\r\n");
  } else if (request_.version < 11) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");
  head_complete_ = true;
}

// The sniffed type of the held-back bytes followed by extra, or empty when
// the handler set a type or there is nothing to look at.
std::string_view Connection::sniff(std::string_view extra) const {
  if (has_type_ || !body_allowed_ || out_.size() + extra.size() == 0) return {};
  if (out_.size() >= sniff_length || extra.empty()) {
    return sniff_content_type(std::string_view(out_).substr(0, sniff_length));
  }
  char sample[sniff_length];
  std::size_t n = out_.size();
  std::memcpy(sample, out_.data(), n);
  std::size_t more = std::min(extra.size(), sniff_length - n);
  std::memcpy(sample + n, extra.data(), more);
  return sniff_content_type(std::string_view(sample, n + more));
}

// Like sniff, with the file's first bytes as the extra ones.
std::string_view Connection::sniff_file(int fd, std::uint64_t offset, std::uint64_t count) const {
  if (has_type_ || !body_allowed_ || out_.size() >= sniff_length) return sniff({});
  char sample[sniff_length];
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, sniff_length - out_.size()));
  ssize_t n = ::pread(fd, sample, want, static_cast<off_t>(offset));
  return sniff(std::string_view(sample, n > 0 ? static_cast<std::size_t>(n) : 0));
}

void Connection::send_pieces(iovec* iov, int count, int flags) {
  if (write_failed_) return;
  if (std::error_code error = send_all(fd(), iov, count, flags)) {
    write_failed_ = true;
    write_error_ = error;
  }
}

// Sends what is gathered: the head if it is still here, then out_.
void Connection::flush(int flags) {
  iovec iov[2];
  int n = 0;
  if (!head_sent_) {
    iov[n++] = piece(head_);
    head_sent_ = true;
  }
  if (!out_.empty()) iov[n++] = piece(out_);
  if (n > 0) send_pieces(iov, n, flags);
  out_.clear();
}

// Appends body bytes whose framing needs nothing around them, sending once
// enough has gathered. The head must be complete.
void Connection::emit(std::string_view bytes) {
  std::size_t pending = out_.size() + (head_sent_ ? 0 : head_.size());
  if (pending + bytes.size() <= coalesce_size) {
    out_.append(bytes);
    return;
  }
  iovec iov[3];
  int n = 0;
  if (!head_sent_) {
    iov[n++] = piece(head_);
    head_sent_ = true;
  }
  if (!out_.empty()) iov[n++] = piece(out_);
  iov[n++] = piece(bytes);
  send_pieces(iov, n);
  out_.clear();
}

void Connection::emit_chunk(std::string_view bytes) {
  char size_line[24];
  auto [end, ec] = std::to_chars(size_line, size_line + 20, bytes.size(), 16);
  *end++ = '\r';
  *end++ = '\n';
  std::string_view size_text(size_line, static_cast<std::size_t>(end - size_line));
  if (out_.size() + size_text.size() + bytes.size() + 2 <= coalesce_size) {
    out_.append(size_text).append(bytes).append("\r\n");
    return;
  }
  iovec iov[4] = {piece(out_), piece(size_text), piece(bytes), piece("\r\n")};
  send_pieces(iov, 4);
  out_.clear();
}

// The size line of a chunk: hexadecimal digits and CRLF.
std::string_view chunk_size_line(std::uint64_t size, char (&buffer)[24]) {
  auto [end, ec] = std::to_chars(buffer, buffer + 20, size, 16);
  *end++ = '\r';
  *end++ = '\n';
  return {buffer, static_cast<std::size_t>(end - buffer)};
}

// The body outgrew the hold-back while its length is unknown: chunked for an
// HTTP/1.1 peer, ended by the close for an HTTP/1.0 one.
void Connection::choose_open_framing() {
  if (head_request_) {
    framing_ = Framing::none;
  } else if (request_.version >= 11) {
    framing_ = Framing::chunked;
  } else {
    framing_ = Framing::until_close;
    close_after_ = true;
  }
}

// The held-back bytes and bytes together exceed the hold-back: the head goes
// out now, with everything written so far.
WriteResult Connection::spill(std::string_view bytes) {
  choose_open_framing();
  finish_head(sniff(bytes), false, 0);
  if (framing_ == Framing::chunked) {
    char buffer[24];
    iovec iov[5] = {piece(head_), piece(chunk_size_line(out_.size() + bytes.size(), buffer)), piece(out_),
                    piece(bytes), piece("\r\n")};
    send_pieces(iov, 5);
  } else if (framing_ == Framing::until_close) {
    iovec iov[3] = {piece(head_), piece(out_), piece(bytes)};
    send_pieces(iov, 3);
  } else {
    iovec iov = piece(head_);
    send_pieces(&iov, 1);
  }
  head_sent_ = true;
  out_.clear();
  if (write_failed_) return {0, write_error_};
  return {bytes.size(), {}};
}

WriteResult Connection::write(std::string_view bytes) {
  if (status_ == 0) write_header(200);
  if (!body_allowed_) return {0, std::make_error_code(std::errc::operation_not_permitted)};
  if (write_failed_) return {0, write_error_};
  if (bytes.empty()) return {0, {}};
  std::size_t accepted = bytes.size();
  switch (framing_) {
    case Framing::pending:
      if (out_.size() + bytes.size() <= hold_back_size) {
        out_.append(bytes);
        return {bytes.size(), {}};
      }
      return spill(bytes);
    case Framing::length: {
      accepted = static_cast<std::size_t>(std::min<std::uint64_t>(declared_ - written_, bytes.size()));
      std::string_view part = bytes.substr(0, accepted);
      written_ += accepted;
      if (head_request_) {
        // Nothing goes out, but the first bytes still give the type.
        if (out_.size() < sniff_length) out_.append(part.substr(0, sniff_length - out_.size()));
        break;
      }
      if (part.empty()) break;
      if (!head_complete_) {
        // A small body waits for the head to go out with it.
        if (head_.size() + out_.size() + part.size() <= coalesce_size) {
          out_.append(part);
          break;
        }
        finish_head(sniff(part), false, 0);
      }
      emit(part);
      break;
    }
    case Framing::chunked:
      emit_chunk(bytes);
      break;
    case Framing::until_close:
      emit(bytes);
      break;
    case Framing::none:
      break;
  }
  if (write_failed_) return {0, write_error_};
  if (accepted < bytes.size()) return {accepted, std::make_error_code(std::errc::message_size)};
  return {accepted, {}};
}

// Copies file bytes to the socket: sendfile(2), or reads and writes where the
// file does not allow it.
WriteResult Connection::copy_file(int file, std::uint64_t offset, std::uint64_t count) {
  std::uint64_t sent = 0;
  auto off = static_cast<off_t>(offset);
  bool plain = false;
  while (sent < count && !write_failed_) {
    if (!plain) {
      std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, std::size_t{1} << 30));
      ssize_t n = ::sendfile(fd(), file, &off, step);
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (sent == 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        plain = true;
        out_.resize(coalesce_size);
        continue;
      }
      write_failed_ = true;
      write_error_ = std::error_code(errno, std::system_category());
      break;
    }
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, out_.size()));
    ssize_t n = ::pread(file, out_.data(), step, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    iovec iov = {out_.data(), static_cast<std::size_t>(n)};
    send_pieces(&iov, 1);
    off += n;
    sent += static_cast<std::uint64_t>(n);
  }
  if (plain) out_.clear();
  if (write_failed_) return {sent, write_error_};
  if (sent < count) {
    // The file ended early, but the framing promised more bytes.
    write_failed_ = true;
    write_error_ = std::make_error_code(std::errc::io_error);
    return {sent, write_error_};
  }
  return {sent, {}};
}

// Reads a small file piece into the held-back bytes.
WriteResult Connection::hold_file(int fd, std::uint64_t offset, std::uint64_t count) {
  std::size_t at = out_.size();
  auto want = static_cast<std::size_t>(count);
  out_.resize(at + want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, out_.data() + at + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out_.resize(at + got);
  if (got < want) return {got, std::make_error_code(std::errc::io_error)};
  return {got, {}};
}

WriteResult Connection::send_file(int fd, std::uint64_t offset, std::uint64_t count) {
  if (status_ == 0) write_header(200);
  if (!body_allowed_) return {0, std::make_error_code(std::errc::operation_not_permitted)};
  if (write_failed_) return {0, write_error_};
  if (count == 0) return {0, {}};
  switch (framing_) {
    case Framing::pending:
      if (out_.size() + count <= hold_back_size) return hold_file(fd, offset, count);
      choose_open_framing();
      finish_head(sniff_file(fd, offset, count), false, 0);
      if (framing_ == Framing::none) {
        out_.clear();
        flush();
        return {count, {}};
      }
      if (framing_ == Framing::chunked && !out_.empty()) {
        // The held-back bytes go out first, as a chunk of their own.
        char buffer[24];
        out_.insert(0, chunk_size_line(out_.size(), buffer));
        out_.append("\r\n");
      }
      break;
    case Framing::length:
      count = std::min(count, declared_ - written_);
      written_ += count;
      if (head_request_ || count == 0) return {count, {}};
      if (!head_complete_) finish_head(sniff_file(fd, offset, count), false, 0);
      break;
    case Framing::none:
      return {count, {}};
    case Framing::chunked:
    case Framing::until_close:
      break;
  }
  if (framing_ == Framing::chunked) {
    char buffer[24];
    out_.append(chunk_size_line(count, buffer));
  }
  // The head and any gathered bytes travel with the file's first bytes.
  flush(MSG_MORE);
  if (write_failed_) return {0, write_error_};
  WriteResult result = copy_file(fd, offset, count);
  if (framing_ == Framing::chunked) out_.append("\r\n");
  return result;
}

// Settles an unread request body before the response goes out: small ones
// are read and dropped, large ones close the connection.
bool Connection::settle_body_before_reply() {
  if (body_failed_) {
    close_after_ = true;
    return false;
  }
  if (body_done_) return false;
  if (expect_continue_ && !continue_sent_) {
    // The peer waits for our word before it sends the body; it never comes.
    close_after_ = true;
    return false;
  }
  if (body_kind_ == BodyKind::length) {
    if (body_left_ >= discard_limit) {
      close_after_ = true;
      return false;
    }
    // A known small rest is dropped after the response, which need not wait.
    return true;
  }
  if (head_sent_ || close_after_) return !close_after_;
  if (!discard_chunked(discard_limit)) close_after_ = true;
  return false;
}

// Completes the response after the handler: sends what was held back with its
// length, or ends the chunked body, then drops a small unread request body.
void Connection::finish_response() {
  if (status_ == 0) write_header(200);
  bool discard_after = settle_body_before_reply();
  if (!head_sent_) {
    if (!head_complete_) {
      if (framing_ == Framing::pending) {
        // Everything the handler wrote is here: one response with its length.
        bool add_length = body_allowed_ && !(head_request_ && out_.empty());
        finish_head(sniff({}), add_length, out_.size());
      } else {
        finish_head(framing_ == Framing::length ? sniff({}) : std::string_view{}, false, 0);
      }
    }
    if (head_request_) out_.clear();
  } else if (framing_ == Framing::chunked) {
    out_.append("0\r\n\r\n");
  }
  flush();
  if (framing_ == Framing::length && !head_request_ && written_ < declared_) {
    // The body fell short of its announced length; only a close tells.
    close_after_ = true;
  }
  if (framing_ == Framing::until_close) close_after_ = true;

  if (discard_after && !close_after_ && !write_failed_) {
    bool drained = body_kind_ == BodyKind::length ? discard_length() : discard_chunked(discard_limit);
    if (!drained) close_after_ = true;
  }
}

}  // namespace

struct HttpServer::Impl : ServerCore {};

namespace {

void* connection_main(void* arg) {
  auto* connection = static_cast<Connection*>(arg);
  connection->run();
  ServerCore& server = connection->server();
  int fd = connection->link.fd;
  // After leave() the server may join this thread at any time; it no longer
  // touches the server.
  server.leave(connection->link);
  ::close(fd);
  delete connection;
  return nullptr;
}

}  // namespace

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>()) { impl_->handler = std::move(handler); }

HttpServer::~HttpServer() {
  stop();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

std::string HttpServer::listen(std::uint16_t port) {
  auto failure = [port](std::string_view op, int error) {
    return "listen tcp :" + std::to_string(port) + ": " + std::string(op) + ": " + error_text(error);
  };
  int one = 1;
  int zero = 0;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ipv6 = fd >= 0;
  if (ipv6) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int error = errno;
      ::close(fd);
      fd = -1;
      // A host with IPv6 sockets but no IPv6 address falls back to IPv4.
      if (error != EADDRNOTAVAIL && error != EAFNOSUPPORT) return failure("bind", error);
      ipv6 = false;
    }
  } else if (errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT) {
    return failure("socket", errno);
  }
  if (!ipv6) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure("socket", errno);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int error = errno;
      ::close(fd);
      return failure("bind", error);
    }
  }
  // The kernel caps the backlog at its own maximum.
  if (::listen(fd, 65535) != 0) {
    int error = errno;
    ::close(fd);
    return failure("listen", error);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  std::uint16_t actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                                     : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = fd;
  impl_->port = actual;
  impl_->address = (ipv6 ? "[::]:" : "0.0.0.0:") + std::to_string(actual);
  return {};
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::serve() {
  Impl& core = *impl_;
  if (core.listen_fd < 0) return "accept tcp: not listening";
  std::chrono::milliseconds delay{0};
  // Waits before the next attempt; false when stop() ends the wait.
  auto back_off = [&](const std::string& error) {
    delay = delay.count() == 0 ? first_retry_delay : std::min(delay * 2, max_retry_delay);
    console::stamped_error("http: Accept error: " + error + "; retrying in " + format_delay(delay));
    std::unique_lock<std::mutex> hold(core.lock);
    return !core.changed.wait_for(hold, delay, [&] { return core.stopping.load(); });
  };
  for (;;) {
    if (core.stopping.load()) return {};
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(core.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (core.stopping.load()) return {};
      if (error == EINTR) continue;
      std::string text = "accept tcp " + core.address + ": accept4: " + error_text(error);
      if (!temporary_accept_error(error)) return text;
      if (!back_off(text)) return {};
      continue;
    }
    core.reap();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int started = 0;
    Connection* connection = nullptr;
    try {
      connection = new Connection(core, fd, format_peer(addr));
    } catch (const std::bad_alloc&) {
      started = ENOMEM;
    }
    if (connection != nullptr) {
      if (!core.enter(connection->link)) {
        delete connection;
        ::close(fd);
        return {};
      }
      pthread_attr_t attr;
      ::pthread_attr_init(&attr);
      ::pthread_attr_setstacksize(&attr, connection_stack_size());
      pthread_t thread;
      started = ::pthread_create(&thread, &attr, connection_main, connection);
      ::pthread_attr_destroy(&attr);
      if (started != 0) {
        {
          std::lock_guard<std::mutex> hold(core.lock);
          core.unlink(connection->link);
        }
        core.changed.notify_all();
        delete connection;
      }
    }
    if (started != 0) {
      ::close(fd);
      if (!back_off("start connection: " + error_text(started))) return {};
      continue;
    }
    delay = std::chrono::milliseconds{0};
  }
}

void HttpServer::stop() {
  Impl& core = *impl_;
  std::vector<pthread_t> done;
  {
    std::unique_lock<std::mutex> hold(core.lock);
    core.stopping.store(true);
    if (core.listen_fd >= 0) ::shutdown(core.listen_fd, SHUT_RDWR);
    for (ConnectionLink* l = core.live.next; l != &core.live; l = l->next) ::shutdown(l->fd, SHUT_RDWR);
    core.changed.notify_all();
    core.changed.wait(hold, [&] { return core.live_count == 0 && core.reapers == 0; });
    done.swap(core.finished);
  }
  for (pthread_t t : done) ::pthread_join(t, nullptr);
}

}  // namespace platform
