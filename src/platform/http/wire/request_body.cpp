#include "platform/http/wire/request_body.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/field_syntax.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

namespace {

namespace beast_http = boost::beast::http;

// An unread request body up to this size is read and thrown away after the
// handler, so that the connection can stay open.
constexpr std::uint64_t discard_limit = 256 * 1024;
// A body read at least this large goes straight from the socket to the
// caller's buffer.
constexpr std::size_t direct_read_size = 4096;

constexpr std::string_view reply_continue = "HTTP/1.1 100 Continue\r\n\r\n";

// The most bytes of a chunk line before its line end: the size, the
// extensions and the CRLF before and after it; and the most bytes of the last
// chunk with its trailer section.
constexpr std::size_t chunk_line_limit = chunk_extensions_limit + 64;
constexpr std::size_t last_chunk_limit = 64 * 1024;

using text::is_hex_digit;

// True when the bytes that the parser waits on without taking any cannot
// start a valid chunk: a chunk line longer than allowed, a last chunk whose
// trailer section grows past its bound, or a whole chunk line with extensions
// that are not allowed (the parser reads a quoted value on past the line end).
bool pending_chunk_bad(std::string_view pending) {
  std::size_t at = pending.starts_with("\r\n") ? 2 : 0;
  const std::size_t digits = at;
  while (at < pending.size() && is_hex_digit(pending[at])) ++at;
  const std::size_t end = pending.find("\r\n", at);
  if (end == std::string_view::npos) return pending.size() > chunk_line_limit;
  if (end > chunk_line_limit || !valid_chunk_extensions(pending.substr(at, end - at))) return true;
  const bool last_chunk =
      at > digits && pending.substr(digits, at - digits).find_first_not_of('0') == std::string_view::npos;
  return last_chunk && pending.size() > last_chunk_limit;
}

}  // namespace

RequestBody::RequestBody(Stream& stream, RequestParser& parser, int version, const bool& head_sent, bool& close_after)
    : stream_(stream), parser_(parser), head_sent_(head_sent), close_after_(close_after) {
  if (parser.chunked()) {
    kind_ = Kind::chunked;
    done_ = false;
  } else if (auto length = parser.content_length(); length && *length > 0) {
    kind_ = Kind::length;
    left_ = *length;
    done_ = false;
  }
  expect_continue_ = parser.expect_continue && version >= 11 && !done_;
}

void RequestBody::send_continue() {
  continue_sent_ = true;
  if (head_sent_) return;
  if (stream_.send(reply_continue)) failed_ = true;
}

std::size_t RequestBody::read(char* data, std::size_t size) {
  if (size == 0 || done_ || failed_) return 0;
  if (expect_continue_ && !continue_sent_) {
    send_continue();
    if (failed_) return 0;
  }
  if (kind_ == Kind::chunked) return read_chunked(data, size);

  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
  std::size_t got = 0;
  if (stream_.buffered() == 0 && want >= direct_read_size) {
    got = stream_.receive_into(data, want);
  } else if (stream_.buffered() > 0 || stream_.fill()) {
    got = std::min(want, stream_.buffered());
    std::memcpy(data, stream_.data(), got);
    stream_.consume(got);
  }
  if (got == 0) {
    failed_ = true;
    return 0;
  }
  left_ -= got;
  taken_ += got;
  if (left_ == 0) done_ = true;
  return got;
}

// Gives the chunked parser the bytes buffered, and receives more when it
// needs them; a chunk line that can no longer be valid is malformed at once.
RequestBody::Fed RequestBody::feed_chunked() {
  boost::beast::error_code ec = beast_http::error::need_more;
  if (stream_.buffered() > 0) {
    ec = {};
    stream_.consume(parser_.put(boost::asio::const_buffer(stream_.data(), stream_.buffered()), ec));
  }
  if (ec == beast_http::error::need_more) {
    if (pending_chunk_bad(std::string_view(stream_.data(), stream_.buffered()))) return Fed::malformed;
    if (!stream_.fill()) return Fed::ended;
  } else if (ec) {
    return Fed::malformed;
  }
  return Fed::some;
}

std::size_t RequestBody::read_chunked(char* data, std::size_t size) {
  parser_.sink = data;
  parser_.sink_size = size;
  parser_.sink_used = 0;
  while (parser_.sink_used == 0 && !parser_.is_done()) {
    const Fed fed = feed_chunked();
    if (fed == Fed::some) continue;
    failed_ = true;
    if (fed == Fed::malformed) malformed_ = true;
    break;
  }
  if (parser_.is_done()) done_ = true;
  if (failed_) close_after_ = true;
  taken_ += parser_.sink_used;
  return parser_.sink_used;
}

bool RequestBody::discard_length() {
  while (left_ > 0) {
    if (stream_.buffered() == 0 && !stream_.fill()) return false;
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, stream_.buffered()));
    stream_.consume(n);
    left_ -= n;
  }
  done_ = true;
  return true;
}

bool RequestBody::discard_chunked(std::uint64_t limit) {
  parser_.discarding = true;
  parser_.discarded = 0;
  while (!parser_.is_done()) {
    if (parser_.discarded > limit) return false;
    const Fed fed = feed_chunked();
    if (fed == Fed::some) continue;
    if (fed == Fed::malformed) malformed_ = true;
    return false;
  }
  done_ = true;
  return true;
}

bool RequestBody::skip_rest() {
  if (done_) return true;
  if (failed_) return false;
  // What the whole body may come to: a length past the limit is refused
  // before a byte of it is read (and before a 100 Continue would ask for it).
  const std::uint64_t room = dropped_body_limit - std::min(taken_, dropped_body_limit);
  if (kind_ == Kind::length && left_ > room) {
    too_large_ = true;
  } else {
    if (expect_continue_ && !continue_sent_) send_continue();
    // Nothing of the body is kept: each piece is dropped once the framing
    // has been checked.
    if (!failed_) {
      const bool whole = kind_ == Kind::length ? discard_length() : discard_chunked(room);
      if (whole) return true;
      too_large_ = !malformed_ && parser_.discarded > room;
    }
  }
  failed_ = true;
  close_after_ = true;
  return false;
}

int RequestBody::settle() {
  settle_before_reply();
  if (head_sent_) return 0;
  if (malformed_) return 400;
  return too_large_ ? 413 : 0;
}

bool RequestBody::settle_before_reply() {
  if (!settled_) {
    settled_ = true;
    drop_after_ = settle_once();
  }
  return drop_after_;
}

bool RequestBody::settle_once() {
  if (failed_) {
    close_after_ = true;
    return false;
  }
  if (done_) return false;
  if (expect_continue_ && !continue_sent_) {
    // The peer waits for our word before it sends the body; it never comes.
    close_after_ = true;
    return false;
  }
  if (kind_ == Kind::length) {
    if (left_ >= discard_limit) {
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

bool RequestBody::drain_after_reply() {
  return kind_ == Kind::length ? discard_length() : discard_chunked(discard_limit);
}

}  // namespace platform::http
