#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <string>

#include "platform/fiber/fiber.hpp"
#include "platform/locals/fiber_locals.hpp"
#include "platform/http/loop/event_loop.hpp"
#include "platform/http/shedding/head_ledger.hpp"
#include "platform/http/shedding/shed_order.hpp"
#include "platform/http/wire/request_head.hpp"
#include "platform/http/wire/stream.hpp"

namespace platform::http {

// One accepted connection and its life: while a head is arriving or the
// connection is idle it is only a socket and a little state on its loop;
// once a head is complete it takes a stack and serves requests on a fiber
// until none is waiting in full; after the last answer it lingers or closes.
// Its members live in files by concern: its life and events here
// (connection.cpp), reading heads (connection_heads.cpp), serving
// (connection_serving.cpp), the fiber's waits (connection_waits.cpp) and its
// standing when the server sheds (connection_shedding.cpp).
class Connection final : public EventTarget, private StreamOwner {
 public:
  Connection(EventLoop& loop, int fd, std::string peer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void on_events(std::uint32_t events) noexcept override;
  // Does what the last events made possible; called by the loop.
  void run() noexcept;
  // The server stops: idle connections close now, busy ones once their
  // requests have ended.
  void stop() noexcept;
  // For the loop's ReadyWaiter: suspends the fiber until one of the
  // descriptors it watches for it has fired.
  void wait_for_watch() noexcept;
  // For the loop's yield: suspends the fiber until the loop runs it
  // again.
  void wait_turn() noexcept;
  void watch_fired() noexcept;
  // Suspends the fiber until p is let go on this loop, or p's socket,
  // when it is this connection's, hangs up or is reset.
  void park(Parked& p) noexcept;
  // The loop has let the parked fiber go.
  void unparked() noexcept;
  // Whether the fiber waits for the loop's console hand-off to answer.
  bool waits_for_console() const noexcept {
    return state_ == State::serving && stream_.wanted() == Stream::Want::console;
  }

  int fd() const noexcept { return stream_.fd(); }
  // Closes the connection when a head of it has stalled part way, to free
  // the memory it holds; the server's HeadLedger chose it.
  void close_stalled_head() noexcept;
  // Closes a connection that has no request in progress, or whose answer
  // waits for the peer to take a byte, to shed load for others; false for
  // one that is otherwise serving or closing already. Its
  // descriptor closes at once; the server's count of closes asked for drops
  // when the connection is freed.
  bool shed() noexcept;
  // For a stopping server: cuts the request when its peer has made no
  // progress for the while BudgetPolicy gives, a body that comes too slowly or
  // an answer whose peer takes nothing; true when it did.
  bool cut_if_stalled(std::int64_t at) noexcept;

  // Whether the connection is in its loop's shed order, that is, may be
  // chosen to be shed.
  bool in_shed_order() const noexcept { return order_node_.is_linked(); }
  // The loop's bookkeeping of this connection, which only the loop changes.
  EventLoop::Membership& membership() noexcept { return membership_; }

 private:
  enum class State { head, serving, lingering, closed };
  enum class Outcome { keep, close_gracefully, close_now };

  bool head_ready() noexcept;
  void read_heads() noexcept;
  void hold_partial_head() noexcept;
  void carry_out(const HeadLedger::Shedding& shedding);
  bool admit_head(std::string_view head, std::size_t lines);
  void start_serving() noexcept;
  void resume_fiber() noexcept;
  void after_serving() noexcept;
  static void fiber_main(void* self) noexcept;
  // StreamOwner: the answer enters or leaves the shed order while the peer
  // takes nothing, and the request while it waits for more of its body.
  void write_wait_changed(bool waiting) noexcept override;
  void read_wait_changed(bool waiting) noexcept override;
  void cut() noexcept;
  void serve_requests() noexcept;
  Outcome serve_one();
  void drain_linger() noexcept;
  void close() noexcept;
  void note_waiting() noexcept;
  bool client_gone() noexcept;
  BudgetPolicy::Standing standing() noexcept;
  std::size_t unread_bytes() noexcept;
  int queued_for_peer() noexcept;

  EventLoop& loop_;
  EventLoop::Membership membership_;
  ShedOrder::Node order_node_;
  Stream stream_;
  std::string peer_;
  State state_ = State::head;
  Outcome outcome_ = Outcome::close_now;
  Fiber fiber_;
  FiberLocals locals_;
  HeadScan scan_ = HeadScan::incomplete;
  std::size_t scanned_ = 0;
  std::size_t head_size_ = 0;
  bool watch_fired_ = false;
  HeadCharge head_charge_;
  bool shed_ = false;
  // Where the body of the request being served stands (BudgetPolicy::paced),
  // and the bytes received when it was last looked at.
  std::int64_t body_stand_ = 0;
  std::uint64_t body_seen_ = 0;
  // Whether a wait for the peer to take bytes of the answer has ended.
  bool answer_taken_ = false;
  // What the kernel held for the peer when the first such wait began.
  int queued_at_wait_ = -1;
  // The peer hung up or reset the connection (a half-close is not that).
  bool reset_ = false;
  // An answer went out after the peer ended its stream.
  bool answered_after_end_ = false;
  Parked* parked_ = nullptr;
};

}  // namespace platform::http
