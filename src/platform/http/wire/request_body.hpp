#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/http/http_request.hpp"
#include "platform/http/wire/request_head.hpp"
#include "platform/http/wire/stream.hpp"

namespace platform::http {

// The largest body that the server reads and drops for a handler that wants
// none (skip_rest); a larger one is refused with 413 and is not read on.
inline constexpr std::uint64_t dropped_body_limit = 1024 * 1024;

// The body of one request, read from the connection only when the handler
// asks: by its Content-Length or its chunks, with "100 Continue" sent before
// the first read when the client waits for it.
class RequestBody final : public BodyReader {
 public:
  // head_sent tells whether the response head has gone out, after which a
  // "100 Continue" is no longer sent; a failed read sets close_after.
  RequestBody(Stream& stream, RequestParser& parser, int version, const bool& head_sent, bool& close_after);

  bool chunked() const noexcept { return kind_ == Kind::chunked; }
  // True once the chunked framing was found malformed: a bad chunk line, an
  // extension that is not allowed, a line or trailer too long.
  bool malformed() const noexcept { return malformed_; }
  // True once skip_rest found the body larger than dropped_body_limit: by
  // its Content-Length at once, in chunks where they pass the limit.
  bool too_large() const noexcept { return too_large_; }

  std::size_t read(char* data, std::size_t size) override;
  bool skip_rest() override;
  int settle() override;

  // Settles what the handler left unread before the response goes out:
  // small rests are dropped, large ones close the connection. True when the
  // rest is to be dropped after the response. Only the first call acts;
  // later ones repeat its answer.
  bool settle_before_reply();
  // Drops the rest after the response; false when the connection must close.
  bool drain_after_reply();

 private:
  enum class Kind { none, length, chunked };

  // What one step of feeding the chunked parser came to.
  enum class Fed { some, malformed, ended };
  Fed feed_chunked();
  std::size_t read_chunked(char* data, std::size_t size);
  bool settle_once();
  bool discard_length();
  bool discard_chunked(std::uint64_t limit);
  void send_continue();

  Stream& stream_;
  RequestParser& parser_;
  const bool& head_sent_;
  bool& close_after_;
  Kind kind_ = Kind::none;
  std::uint64_t left_ = 0;
  std::uint64_t taken_ = 0;  // body bytes handed to read so far
  bool done_ = true;
  bool failed_ = false;
  bool malformed_ = false;
  bool too_large_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool settled_ = false;
  bool drop_after_ = false;
};

}  // namespace platform::http
