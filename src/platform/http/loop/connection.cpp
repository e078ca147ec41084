#include "platform/http/loop/connection.hpp"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <string_view>

#include "platform/base/console.hpp"
#include "platform/http/loop/server_core.hpp"
#include "platform/http/wire/request_body.hpp"
#include "platform/http/wire/response_stream.hpp"

namespace platform::http {

namespace {

// Reported on a failure that escaped everything else.
void report_panic(const std::string& peer, std::string_view what) {
  std::string line = "http: panic serving " + peer;
  if (!what.empty()) line.append(": ").append(what);
  console::stamped_error(line);
}

}  // namespace

Connection::Connection(EventLoop& loop, int fd, std::string peer)
    : loop_(loop), stream_(fd, loop.buffers()), peer_(std::move(peer)) {
  stream_.set_owner(this);
  locals_.get<ClientSocket>().fd = fd;
  head_charge_.owner = this;
  head_charge_.loop = loop.index();
  order_node_.owner = this;
  loop_.core().room.opened();
  // A new connection is idle until the first byte of a head arrives.
  loop_.order().enter(order_node_, ShedOrder::idle);
}

Connection::~Connection() {
  loop_.core().heads.release(head_charge_);
  // The descriptor is given back before the shed close that freed it is
  // counted as done, so that no loop sees room that is not there yet.
  stream_.close();
  ServerCore& core = loop_.core();
  core.room.closed();
  if (shed_) core.room.shed_ends();
}

// What the peer has sent that is not read yet, here or in the kernel.
std::size_t Connection::unread_bytes() noexcept {
  if (stream_.buffered() > 0) return stream_.buffered();
  char first = 0;
  return ::recv(fd(), &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ? 1 : 0;
}

// The bytes the kernel holds for the peer, sent or not but not acknowledged;
// -1 when it does not say.
int Connection::queued_for_peer() noexcept {
  int queued = 0;
  return ::ioctl(fd(), SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Where the policy finds this connection when it is chosen.
RoomPolicy::Standing Connection::standing() noexcept {
  switch (state_) {
    case State::serving:
      if (shed_) return RoomPolicy::Standing::serving;
      if (stream_.wanted() == Stream::Want::write) {
        // A peer that has taken bytes since the wait began makes progress
        // though the wait goes on: it waits its turn like any other.
        if (!answer_taken_ && queued_at_wait_ >= 0 && queued_for_peer() < queued_at_wait_) {
          answer_taken_ = true;
          const std::int64_t since = order_node_.since;
          ShedOrder::leave(order_node_);
          loop_.order().enter(order_node_, ShedOrder::answering, since, RoomPolicy::ripe(since));
          return RoomPolicy::Standing::serving;
        }
        return RoomPolicy::Standing::answer_stalled;
      }
      // Only a wait for a body puts a request being served in the lists.
      if (stream_.wanted() == Stream::Want::read && in_shed_order()) return RoomPolicy::Standing::body_stalled;
      return RoomPolicy::Standing::serving;
    case State::head: {
      // Bytes of a head that the loop has not read yet make a connection
      // about to be served, not an idle one.
      const bool unread = stream_.buffered() == 0 && unread_bytes() > 0;
      return unread ? RoomPolicy::Standing::head_unread : RoomPolicy::Standing::waiting;
    }
    case State::lingering:
    case State::closed: break;
  }
  return RoomPolicy::Standing::closing;
}

bool Connection::shed() noexcept {
  switch (RoomPolicy::on_chosen(standing())) {
    case RoomPolicy::Action::cut: cut(); return true;
    case RoomPolicy::Action::read_first:
      ShedOrder::leave(order_node_);
      loop_.schedule(*this);
      return false;
    case RoomPolicy::Action::close:
      shed_ = true;
      close();
      return true;
    case RoomPolicy::Action::keep: break;
  }
  return false;
}

// The fiber's wait to write or read ends in a failure, and the connection
// closes once it has unwound.
void Connection::cut() noexcept {
  shed_ = true;
  ShedOrder::leave(order_node_);
  stream_.cut();
  // It unwinds now, so that its descriptors (the socket, a file it sends)
  // are free when this returns.
  resume_fiber();
}

bool Connection::cut_if_stalled(std::int64_t at) noexcept {
  if (state_ != State::serving || shed_ || !in_shed_order()) return false;
  if (!RoomPolicy::cut_at_stop(order_node_.since, at)) return false;
  // Counted as a shed close, which the connection's end counts as done.
  loop_.core().room.shed_begins();
  cut();
  return true;
}

// The peer is told why, and reads it rather than a reset: the answer goes
// out in one send that never waits, and the connection lingers, dropping
// what still comes, before it closes.
void Connection::close_stalled_head() noexcept {
  if (state_ != State::head) return;
  loop_.core().heads.release(head_charge_);
  ShedOrder::leave(order_node_);
  const std::string_view head(stream_.data(), stream_.buffered());
  try {
    const std::string reply = canned_response(reply_503_heads, head);
    stream_.discard_input();
    [[maybe_unused]] const ssize_t sent = ::send(fd(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } catch (const std::bad_alloc&) {
    // Without memory for the answer the connection only lingers.
    stream_.discard_input();
  }
  ::shutdown(fd(), SHUT_WR);
  state_ = State::lingering;
  loop_.linger(*this);
  drain_linger();
}

void Connection::await_console() noexcept {
  loop_.after_console(*this);
  stream_.wait(Stream::Want::console);
}

// While the answer waits for the peer to take a byte, the connection is among
// those that may be shed, from the moment the wait began.
// Once the peer has taken bytes of this answer, it may be chosen only when
// it has then taken nothing for a while; an answer whose peer has taken
// nothing since the kernel's buffers filled may be chosen at once, unless
// the kernel's queue for the peer has shrunk meanwhile (standing()).
void Connection::write_wait_changed(bool waiting) noexcept {
  if (waiting) {
    const std::int64_t at = ShedOrder::now();
    if (!answer_taken_) queued_at_wait_ = queued_for_peer();
    loop_.order().enter(order_node_, ShedOrder::answering, at, answer_taken_ ? RoomPolicy::ripe(at) : at);
  } else {
    ShedOrder::leave(order_node_);
    answer_taken_ = true;
  }
}

// A request waiting for its body is a peer that may stall like a head: it is
// among the stalled ones once the body comes slower than RoomPolicy's floor.
void Connection::read_wait_changed(bool waiting) noexcept {
  if (!waiting) {
    ShedOrder::leave(order_node_);
    return;
  }
  const std::int64_t at = ShedOrder::now();
  body_stand_ = RoomPolicy::paced(body_stand_, stream_.received() - body_seen_, at);
  body_seen_ = stream_.received();
  loop_.order().enter(order_node_, ShedOrder::arriving, body_stand_, RoomPolicy::ripe(body_stand_));
}

void Connection::console_written() noexcept {
  if (state_ == State::serving && stream_.wanted() == Stream::Want::console) loop_.schedule(*this);
}

void Connection::on_events(std::uint32_t events) noexcept {
  const bool readable = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  const bool writable = (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
  const bool hung_up = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  const bool wanted = stream_.note_ready(readable, writable, hung_up);
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) reset_ = true;
  // A parked fiber looks whether its client has left.
  if (hung_up && parked_ != nullptr && state_ == State::serving) loop_.schedule(*this);
  switch (state_) {
    case State::head:
    case State::lingering:
      if (readable) loop_.schedule(*this);
      break;
    case State::serving:
      if (wanted) loop_.schedule(*this);
      break;
    case State::closed: break;
  }
}

void Connection::run() noexcept {
  switch (state_) {
    case State::head: read_heads(); break;
    case State::serving: resume_fiber(); break;
    case State::lingering: drain_linger(); break;
    case State::closed: break;
  }
}

void Connection::stop() noexcept {
  if (state_ == State::serving) {
    // The request in progress runs to its end; its answer is the last.
    stream_.set_closing();
  } else {
    close();
  }
}

void Connection::wait_for_watch() noexcept {
  watch_fired_ = false;
  while (!watch_fired_) stream_.wait(Stream::Want::other);
}

void Connection::wait_turn() noexcept { stream_.wait(Stream::Want::other); }

void Connection::watch_fired() noexcept {
  watch_fired_ = true;
  if (state_ == State::serving && stream_.wanted() == Stream::Want::other) loop_.schedule(*this);
}

void Connection::park(Parked& p) noexcept {
  parked_ = &p;
  const bool watch_hangup = p.hangup_fd >= 0 && p.hangup_fd == fd();
  // Looked at on entry, as the end may have come before, then on each of
  // the socket's events.
  while (!p.woken && !(watch_hangup && client_gone())) stream_.wait(Stream::Want::other);
  if (!p.woken) {
    p.hung_up = true;
    // Whatever the request's answer, it does not go out: the connection
    // closes once the request ends.
    stream_.cut();
  }
  parked_ = nullptr;
  if (p.woken && p.turned_away && !shed_) {
    // Refused when shedding: the close of this connection is what the
    // server waits for.
    shed_ = true;
    stream_.set_closing();
  }
}

// A client whose end of stream follows requests still unread, or that went on
// reading answers sent after its end without a reset, still reads; one that
// reset, or ended its stream right behind the waiting request, has gone
// as far as the server can tell: proxies take that end as an abort.
bool Connection::client_gone() noexcept {
  if (reset_) return true;
  return stream_.buffered() == 0 && !answered_after_end_ && client_left(fd());
}

void Connection::unparked() noexcept {
  if (state_ == State::serving && stream_.wanted() == Stream::Want::other) loop_.schedule(*this);
}

// True when the buffered bytes hold a whole head, or too many bytes for one.
bool Connection::head_ready() noexcept {
  if (scanned_ == 0) {
    stream_.consume(leading_empty_lines(std::string_view(stream_.data(), stream_.buffered())));
  }
  scan_ = scan_head(std::string_view(stream_.data(), stream_.buffered()), scanned_, head_size_);
  return scan_ != HeadScan::incomplete;
}

// On the loop: reads what has arrived of the next head, and starts serving
// once it is complete.
void Connection::read_heads() noexcept {
  for (;;) {
    if (stream_.buffered() > 0 && head_ready()) {
      start_serving();
      return;
    }
    if (!stream_.readable()) {
      if (stream_.buffered() > 0) {
        hold_partial_head();
      } else {
        loop_.core().heads.release(head_charge_);
        stream_.release_idle_buffer();
      }
      // Counting the head may have closed this connection.
      if (state_ != State::closed) note_waiting();
      return;
    }
    switch (stream_.receive_once()) {
      case Stream::Received::some:
      case Stream::Received::again: break;
      case Stream::Received::closed: close(); return;
    }
  }
}

// The head read so far has stalled part way: its buffer counts against the
// server's budget for such heads, and passing it closes the stalled
// connections that hold the most.
void Connection::hold_partial_head() noexcept {
  try {
    carry_out(loop_.core().heads.charge(head_charge_, stream_.capacity()));
  } catch (const std::exception&) {
    // Without memory to count it, a stalled head is not kept.
    close();
  }
}

// Closes the stalled heads that the server's HeadLedger chose on this loop,
// and wakes the loops that have some to close.
void Connection::carry_out(const HeadLedger::Shedding& shedding) {
  ServerCore& core = loop_.core();
  if (!shedding.report.empty()) console::stamped_error(shedding.report);
  for (HeadCharge* c : shedding.here) c->owner->close_stalled_head();
  for (std::size_t loop : shedding.wake) core.loops[loop]->wake();
}

// Admits the complete head of the request about to be parsed to the
// server's budget for heads, with what its request may hold at most: the
// input buffer as it is and the parsed fields; false when it is refused.
bool Connection::admit_head(std::string_view head, std::size_t lines) {
  HeadLedger::Admission admission =
      loop_.core().heads.admit(head_charge_, stream_.capacity() + parsed_size_bound(head, lines));
  carry_out(admission.shedding);
  return admission.admitted;
}

// Between reads: idle while no byte of a head is here, else a head arriving.
void Connection::note_waiting() noexcept {
  loop_.order().enter(order_node_, stream_.buffered() == 0 ? ShedOrder::idle : ShedOrder::arriving);
}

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
  // The last request of a stopping server lets the first loop end too.
  if (loop_.core().in_progress.fetch_sub(1) == 1 && loop_.stopping()) loop_.core().loops.front()->wake();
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

// Reads and drops what a lingering connection's peer sends; the end of it, or
// a failure, closes the connection.
void Connection::drain_linger() noexcept {
  for (;;) {
    stream_.consume(stream_.buffered());
    if (!stream_.readable()) return;
    if (stream_.receive_once() != Stream::Received::some) {
      if (!stream_.readable()) return;
      close();
      return;
    }
  }
}

void Connection::close() noexcept {
  if (state_ == State::closed) return;
  state_ = State::closed;
  loop_.core().heads.release(head_charge_);
  // The connection is freed after the loop's batch; its memory goes now.
  stream_.discard_input();
  ShedOrder::leave(order_node_);
  loop_.retire(*this);
  // Out of the loop's watch now, a connection that was shed gives its
  // descriptor back at once: a request waiting for it tries again.
  if (shed_) stream_.close();
}

}  // namespace platform::http
