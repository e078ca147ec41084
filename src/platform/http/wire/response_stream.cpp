#include "platform/http/wire/response_stream.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/http/headers.hpp"
#include "platform/http/wire/request_body.hpp"
#include "platform/http/wire/request_head.hpp"
#include "platform/http/wire/response_parts.hpp"
#include "platform/http/wire/status_line.hpp"
#include "platform/mime/mime_sniff.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

using namespace response_parts;

ResponseStream::ResponseStream(Stream& stream, const Request& request)
    : stream_(stream), version_(request.version), head_request_(request.method == "HEAD") {
  // The request's own wishes decide persistence unless something later
  // forces a close.
  // Every Connection field counts, and "close" wins over "keep-alive".
  bool close = false;
  bool keep_alive = false;
  for (std::string_view value : request.headers.get_all("Connection")) {
    close = close || text::list_has_token(value, "close");
    keep_alive = keep_alive || text::list_has_token(value, "keep-alive");
  }
  close_after_ = close || (version_ < 11 && !keep_alive);
}

void ResponseStream::send_canned(std::string_view bytes) {
  close_after_ = true;
  head_sent_ = true;
  if (std::error_code error = stream_.send(bytes)) {
    write_failed_ = true;
    write_error_ = error;
  }
}

void ResponseStream::write_header(int status) {
  if (status_ != 0) return;
  status_ = (status >= 100 && status <= 999) ? status : 500;
  commit();
}

// Fixes the status and copies the handler's fields into the head; later
// changes to the header map have no effect.
void ResponseStream::commit() {
  body_allowed_ = !(status_ < 200 || status_ == 204 || status_ == 304);
  head_.assign(status_line(status_));
  bool have_length = false;
  for (const Headers::Field& f : headers_) {
    std::string_view name = f.name;
    if (!valid_field_name(name)) continue;
    // The server frames the body and decides persistence itself.
    if (iequals(name, "Transfer-Encoding")) continue;
    if (iequals(name, "Connection")) {
      if (text::list_has_token(f.value, "close")) close_after_ = true;
      continue;
    }
    if (iequals(name, "Content-Length")) {
      std::uint64_t n = 0;
      if (have_length || status_ < 200 || status_ == 204 || !text::parse_decimal(text::trim_blanks(f.value), n))
        continue;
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
void ResponseStream::finish_head(std::string_view sniffed, bool add_length, std::uint64_t length) {
  if (!has_type_ && !sniffed.empty()) append_field(head_, "Content-Type", sniffed);
  if (!has_date_) head_.append(date_field());
  if (add_length) {
    head_.append("Content-Length: ");
    text::append_number(head_, length);
    head_.append("\r\n");
  } else if (framing_ == Framing::chunked) {
    head_.append("Transfer-Encoding: chunked\r\n");
  }
  if (stream_.closing()) close_after_ = true;
  if (close_after_) {
    head_.append("Connection: close\r\n");
  } else if (version_ < 11) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");
  head_complete_ = true;
}

// The sniffed type of the held-back bytes followed by extra, or empty when
// the handler set a type or there is nothing to look at.
std::string_view ResponseStream::sniff(std::string_view extra) const {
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

void ResponseStream::send_pieces(iovec* iov, int count, int flags) {
  if (write_failed_) return;
  if (std::error_code error = stream_.send(iov, count, flags)) {
    write_failed_ = true;
    write_error_ = error;
  }
}

// Sends what is gathered: the head if it is still here, then out_.
void ResponseStream::flush(int flags) {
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
void ResponseStream::emit(std::string_view bytes) {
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

void ResponseStream::emit_chunk(std::string_view bytes) {
  char size_line[24];
  auto [end, ec] = std::to_chars(size_line, size_line + 20, bytes.size(), 16);
  *end++ = '\r';
  *end++ = '\n';
  std::string_view size_text(size_line, static_cast<std::size_t>(end - size_line));
  if (out_.size() + size_text.size() + bytes.size() + 2 <= coalesce_size) {
    out_.append(size_text).append(bytes).append("\r\n");
    return;
  }
  iovec iov[5];
  int n = 0;
  if (!head_sent_) {
    iov[n++] = piece(head_);
    head_sent_ = true;
  }
  iov[n++] = piece(out_);
  iov[n++] = piece(size_text);
  iov[n++] = piece(bytes);
  iov[n++] = piece("\r\n");
  send_pieces(iov, n);
  out_.clear();
}

// The body outgrew the hold-back while its length is unknown: chunked for an
// HTTP/1.1 peer, ended by the close for an HTTP/1.0 one.
void ResponseStream::choose_open_framing() {
  if (head_request_) {
    framing_ = Framing::none;
  } else if (version_ >= 11) {
    framing_ = Framing::chunked;
  } else {
    framing_ = Framing::until_close;
    close_after_ = true;
  }
}

// The held-back bytes and bytes together exceed the hold-back: the framing is
// fixed now, without a length. What is written so far still waits with the
// head while all of it fits one send, so that a body a little over the
// hold-back leaves in a single send when the handler is done.
WriteResult ResponseStream::spill(std::string_view bytes) {
  choose_open_framing();
  finish_head(sniff(bytes), false, 0);
  char buffer[24];
  if (framing_ == Framing::chunked) {
    std::string_view size_line = chunk_size_line(out_.size() + bytes.size(), buffer);
    if (head_.size() + size_line.size() + out_.size() + bytes.size() + 2 <= coalesce_size) {
      out_.insert(0, size_line);
      out_.append(bytes).append("\r\n");
      return {bytes.size(), {}};
    }
  } else if (framing_ == Framing::until_close && head_.size() + out_.size() + bytes.size() <= coalesce_size) {
    out_.append(bytes);
    return {bytes.size(), {}};
  }
  if (framing_ == Framing::chunked) {
    iovec iov[5] = {piece(head_), piece(chunk_size_line(out_.size() + bytes.size(), buffer)), piece(out_), piece(bytes),
                    piece("\r\n")};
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

WriteResult ResponseStream::write(std::string_view bytes) {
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
    case Framing::chunked: emit_chunk(bytes); break;
    case Framing::until_close: emit(bytes); break;
    case Framing::none: break;
  }
  if (write_failed_) return {0, write_error_};
  if (accepted < bytes.size()) return {accepted, std::make_error_code(std::errc::message_size)};
  return {accepted, {}};
}

// Completes the response after the handler: sends what was held back with its
// length, or ends the chunked body, then drops a small unread request body.
void ResponseStream::finish(RequestBody& body) {
  if (status_ == 0) write_header(200);
  bool discard_after = body.settle_before_reply();
  // A body whose framing is broken, or one too large to drop, is refused in
  // place of the answer when that has not gone out yet; the connection
  // closes either way.
  if ((body.malformed() || body.too_large()) && !head_sent_) {
    stream_.wait_for_console();
    send_canned(canned_response(body.malformed() ? reply_400 : reply_413, head_request_ ? "HEAD " : ""));
    return;
  }
  if (!head_sent_) {
    if (!head_complete_) {
      if (framing_ == Framing::pending) {
        // Everything the handler wrote is here: one response with its length.
        // A HEAD answer carries the length its GET would, an empty body's too.
        bool add_length = body_allowed_;
        finish_head(sniff({}), add_length, out_.size());
      } else {
        finish_head(framing_ == Framing::length ? sniff({}) : std::string_view{}, false, 0);
      }
    }
    if (head_request_) out_.clear();
  }
  if (framing_ == Framing::chunked) out_.append("0\r\n\r\n");
  // A client that waits for each answer before its next request sees the
  // log lines in the order of its requests.
  stream_.wait_for_console();
  flush();
  if (framing_ == Framing::length && !head_request_ && written_ < declared_) {
    // The body fell short of its announced length; only a close tells.
    close_after_ = true;
  }
  if (framing_ == Framing::until_close) close_after_ = true;

  if (discard_after && !close_after_ && !write_failed_ && !body.drain_after_reply()) close_after_ = true;
}

// File bodies: sendfile(2), or read into the reply when small.

// Like sniff, with the file's first bytes as the extra ones.
std::string_view ResponseStream::sniff_file(int fd, std::uint64_t offset, std::uint64_t count) const {
  if (has_type_ || !body_allowed_ || out_.size() >= sniff_length) return sniff({});
  char sample[sniff_length];
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, sniff_length - out_.size()));
  ssize_t n = ::pread(fd, sample, want, static_cast<off_t>(offset));
  return sniff(std::string_view(sample, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// Copies file bytes to the socket: sendfile(2), or reads and writes where the
// file does not allow it.
WriteResult ResponseStream::copy_file(int file, std::uint64_t offset, std::uint64_t count) {
  bool plain = false;
  std::uint64_t sent = stream_.send_file(file, offset, count, write_error_, plain);
  if (write_error_) write_failed_ = true;
  if (plain) {
    std::string buffer(coalesce_size, '\0');
    while (sent < count && !write_failed_) {
      auto step = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, buffer.size()));
      ssize_t n = ::pread(file, buffer.data(), step, static_cast<off_t>(offset + sent));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      iovec iov = {buffer.data(), static_cast<std::size_t>(n)};
      send_pieces(&iov, 1);
      sent += static_cast<std::uint64_t>(n);
    }
  }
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
WriteResult ResponseStream::hold_file(int fd, std::uint64_t offset, std::uint64_t count) {
  std::size_t at = out_.size();
  auto want = static_cast<std::size_t>(count);
  out_.resize(at + want);
  const std::size_t got = read_at(fd, out_.data() + at, want, offset);
  out_.resize(at + got);
  if (got < want) return {got, std::make_error_code(std::errc::io_error)};
  return {got, {}};
}

WriteResult ResponseStream::send_file(int fd, std::uint64_t offset, std::uint64_t count) {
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
      if (!head_complete_ && head_.size() + out_.size() + count <= inline_file_size) {
        // A small file goes out with the head in one write.
        WriteResult held = hold_file(fd, offset, count);
        if (held.error) {
          write_failed_ = true;
          write_error_ = held.error;
        }
        return held;
      }
      if (!head_complete_) finish_head(sniff_file(fd, offset, count), false, 0);
      break;
    case Framing::none: return {count, {}};
    case Framing::chunked:
    case Framing::until_close: break;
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

}  // namespace platform::http
