#include "platform/http/loop/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include "platform/base/console.hpp"
#include "platform/http/loop/server_core.hpp"
#include "platform/http/wire/request_body.hpp"
#include "platform/http/wire/response_stream.hpp"

namespace platform::http {

// A connection's requests: the fiber that serves those whose heads are here
// in full, and what follows the last one (the next head, a linger or a close).

namespace {

// Reported on a failure that escaped everything else.
void report_panic(const std::string& peer, std::string_view what) {
  std::string line = "http: panic serving " + peer;
  if (!what.empty()) line.append(": ").append(what);
  console::stamped_error(line);
}

}  // namespace

void Connection::start_serving() noexcept {
  loop_.core().heads.release(head_charge_);
  ShedOrder::leave(order_node_);
  FiberStack stack;
  try {
    stack = loop_.stacks().take();
  } catch (const std::bad_alloc&) {
    report_panic(peer_, "no memory for a stack");
    close();
    return;
  }
  fiber_.start(stack, &Connection::fiber_main, this);
  stream_.attach(&fiber_);
  state_ = State::serving;
  loop_.core().in_progress.fetch_add(1, std::memory_order_relaxed);
  resume_fiber();
}

void Connection::resume_fiber() noexcept {
  Connection* outer = loop_.running();
  loop_.set_running(this);
  FiberLocals* outer_locals = swap_fiber_locals(&locals_);
  const bool done = fiber_.resume();
  swap_fiber_locals(outer_locals);
  loop_.set_running(outer);
  if (!done) return;
  // The last request of a stopping server lets the first loop end too. The
  // server's flag is asked, not this loop's: this loop may not have seen
  // the stop yet while the first loop, which has, already found this
  // request in progress and sleeps. Both sides use sequentially consistent
  // operations, so one of them sees the other's write.
  ServerCore& core = loop_.core();
  if (core.in_progress.fetch_sub(1) == 1 && core.stopping.load()) core.loops.front()->wake();
  loop_.stacks().give(fiber_.stack());
  stream_.attach(nullptr);
  after_serving();
}

void Connection::after_serving() noexcept {
  // A stopping server serves no further request; the answer given still
  // reaches the peer before the close.
  if (loop_.stopping() && outcome_ == Outcome::keep) outcome_ = Outcome::close_gracefully;
  switch (outcome_) {
    case Outcome::keep:
      state_ = State::head;
      read_heads();
      break;
    case Outcome::close_gracefully:
      // A request refused to free its descriptor gives it back at once
      // when the peer has sent nothing more: a close then reads as the end
      // of the answer, not a reset.
      if (shed_ && unread_bytes() == 0) {
        close();
        break;
      }
      // Stops sending and reads what the peer still sends for a while, so
      // that the peer reads the response before the close.
      ::shutdown(fd(), SHUT_WR);
      state_ = State::lingering;
      loop_.linger(*this);
      drain_linger();
      break;
    case Outcome::close_now: close(); break;
  }
}

void Connection::fiber_main(void* self) noexcept { static_cast<Connection*>(self)->serve_requests(); }

// The fiber: serves requests one after another for as long as the
// next head is already here in full.
void Connection::serve_requests() noexcept {
  Outcome outcome = Outcome::close_now;
  try {
    do {
      outcome = serve_one();
    } while (outcome == Outcome::keep && !loop_.stopping() && stream_.buffered() > 0 && head_ready());
  } catch (const std::exception& e) {
    report_panic(peer_, e.what());
    outcome = Outcome::close_now;
  } catch (...) {
    report_panic(peer_, {});
    outcome = Outcome::close_now;
  }
  outcome_ = outcome;
}

Connection::Outcome Connection::serve_one() {
  const HeadScan scan = scan_;
  const std::size_t head_size = head_size_;
  scan_ = HeadScan::incomplete;
  scanned_ = 0;

  Request request;
  request.remote_address = peer_;
  auto graceful = [](const ResponseStream& r) { return r.failed() ? Outcome::close_now : Outcome::close_gracefully; };
  const std::string_view head(stream_.data(), scan == HeadScan::too_large ? stream_.buffered() : head_size);
  if (scan == HeadScan::too_large) {
    ResponseStream response(stream_, request);
    response.send_canned(canned_response(reply_431, head));
    return graceful(response);
  }

  // What the request holds counts against the budget for heads until it
  // ends; a head that does not fit keeps only what its log line needs.
  struct Charged {
    HeadLedger& heads;
    HeadCharge& charge;
    ~Charged() { heads.release(charge); }
  } charged{loop_.core().heads, head_charge_};
  const auto lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  const bool admitted = admit_head(head, lines);
  RequestParser parser(request);
  parser.keep_fields = admitted;
  if (admitted) request.headers.reserve(lines);
  std::string_view refusal = read_head(head, parser, request);
  if (!refusal.empty()) {
    ResponseStream response(stream_, request);
    response.send_canned(canned_response(refusal, head));
    return graceful(response);
  }
  // The head's bytes are parsed: the buffer keeps only what follows them.
  stream_.consume(head_size);
  stream_.shrink_input();
  // Its body's pace counts from here, and its peer has taken nothing yet.
  body_stand_ = ShedOrder::now();
  body_seen_ = stream_.received();
  answer_taken_ = false;
  loop_.core().heads.settle(head_charge_, stream_.capacity() + parsed_size(request, lines));
  request.shed = !admitted;
  ResponseStream response(stream_, request);
  // The client of a refused request tries again on a new connection.
  if (request.shed) response.close_after() = true;
  RequestBody body(stream_, parser, request.version, response.head_sent(), response.close_after());
  request.body = &body;
  // A chunked HTTP/1.0 request is not to be trusted with a second request.
  if (body.chunked() && request.version < 11) response.close_after() = true;

  // OPTIONS * is answered here: 200 with an empty body.
  if (request.form != TargetForm::asterisk) {
    try {
      loop_.core().handler(response, request);
    } catch (const std::exception& e) {
      report_panic(peer_, e.what());
      return Outcome::close_now;
    } catch (...) {
      report_panic(peer_, {});
      return Outcome::close_now;
    }
  }
  response.finish(body);
  if (response.failed()) return Outcome::close_now;
  // An answer taken by a peer that had ended its stream: it reads still.
  if (stream_.peer_ended()) answered_after_end_ = true;
  return response.close_after() ? Outcome::close_gracefully : Outcome::keep;
}

}  // namespace platform::http
