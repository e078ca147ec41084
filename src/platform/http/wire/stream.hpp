#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/unique_fd.hpp"

namespace platform::http {

class BufferPool;
class Fiber;

// The connection a Stream belongs to, told when the stream's fiber begins or
// ends a wait for its peer. Each call is one virtual call on the fiber's way,
// no more than the function pointer it stands for.
class StreamOwner {
 public:
  // A wait for the peer to take bytes begins (true) or ends (false).
  virtual void write_wait_changed(bool waiting) noexcept = 0;
  // A wait for the peer to send more of a body begins (true) or ends.
  virtual void read_wait_changed(bool waiting) noexcept = 0;

 protected:
  ~StreamOwner() = default;
};

// Whoever hands the log entries of the stream's fiber to the console: its
// event loop. The stream asks it before an answer's last bytes, then waits
// (Want::console) until it is answered: run again once those entries are
// written.
class ConsoleHandoff {
 public:
  // Notes the running fiber as one that waits for its entries.
  virtual void ask() noexcept = 0;

 protected:
  ~ConsoleHandoff() = default;
};

// The non-blocking socket of one connection with its input buffer. Reads and
// writes go straight to the socket and suspend the connection's fiber
// only when the socket says EAGAIN; a read waits for the loop to report the
// socket readable rather than trying on the chance.
class Stream {
 public:
  // What a suspended fiber waits for.
  enum class Want { nothing, read, write, other, console };

  Stream(int fd, BufferPool& buffers) noexcept : fd_(fd), buffers_(buffers) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int fd() const noexcept { return fd_.get(); }
  // Closes the socket now rather than with the stream.
  void close() noexcept;

  // The loop reports readiness here, and whether the peer has ended its
  // side (then reads stay ready: the end itself is still to be read); true
  // when the fiber waits for it.
  bool note_ready(bool readable, bool writable, bool hung_up) noexcept;
  bool readable() const noexcept { return readable_; }
  // The loop has reported that the peer ended its side or reset.
  bool peer_ended() const noexcept { return hung_up_; }
  // Set when the server stops: the answer in progress is the last one and
  // says so.
  void set_closing() noexcept { closing_ = true; }
  bool closing() const noexcept { return closing_; }

  // The fiber that waits, set while a request is served.
  void attach(Fiber* fiber) noexcept { fiber_ = fiber; }
  Want wanted() const noexcept { return want_; }
  // Suspends the fiber until the loop reports what it wants.
  void wait(Want want) noexcept;
  // Who is told of waits for the peer, and who hands the fiber's log entries
  // to the console; set by the connection, none for a bare stream.
  void set_owner(StreamOwner* owner) noexcept { owner_ = owner; }
  void set_console(ConsoleHandoff* console) noexcept { console_ = console; }
  // Makes the wait to write or read in progress, and every later one and
  // every later send, fail: the request is given up when it is shed, or when
  // its client left before its answer.
  void cut() noexcept { cut_ = true; }
  // Waits, when entries of this fiber are still gathered in the loop's batch,
  // until the console has written them: a response's last bytes go out after
  // the log lines of its request.
  void wait_for_console() noexcept;

  // Buffered input: bytes received and not consumed yet.
  const char* data() const noexcept { return in_ + begin_; }
  std::size_t buffered() const noexcept { return end_ - begin_; }
  // The memory the input buffer holds, 0 without one.
  std::size_t capacity() const noexcept { return cap_; }
  void consume(std::size_t n) noexcept { begin_ += n; }
  // Every byte received so far.
  std::uint64_t received() const noexcept { return received_; }

  enum class Received { some, again, closed };
  // One recv(2) into the buffer without waiting; grows the buffer up to
  // max_buffer_size, and says closed when it is full.
  Received receive_once() noexcept;
  // Receives more bytes, waiting as needed; false when the peer closed the
  // connection or it failed.
  bool fill() noexcept;
  // Receives straight into data, waiting as needed; 0 at the end or a failure.
  std::size_t receive_into(char* data, std::size_t size) noexcept;
  // Gives an empty buffer back to the loop, so that an idle connection holds
  // no input buffer.
  void release_idle_buffer() noexcept;
  // Gives back what the input buffer holds beyond its unconsumed bytes,
  // once a head is parsed: without such bytes the buffer goes, a few of them
  // move to one of the loop's buffers, more keep the pages they fill.
  void shrink_input() noexcept;
  // Drops what is buffered with the buffer itself: the connection closes.
  void discard_input() noexcept;

  // Sends every byte of the pieces, waiting as needed; a gone peer yields an
  // error, never a signal.
  std::error_code send(iovec* iov, int count, int flags = 0) noexcept;
  std::error_code send(std::string_view bytes) noexcept;
  // sendfile(2) of count bytes from offset, waiting as needed. Returns the
  // bytes sent; sets error on a failure, and unsupported when the file
  // cannot be sent that way before any byte went.
  std::uint64_t send_file(int file, std::uint64_t offset, std::uint64_t count, std::error_code& error,
                          bool& unsupported) noexcept;

  static constexpr std::size_t initial_buffer_size = 16 * 1024;

 private:
  bool grow_buffer() noexcept;
  // Waits until the socket takes bytes again; false when the answer was cut.
  bool wait_writable() noexcept;
  // Waits until the socket has bytes again; false when the request was cut.
  bool wait_readable() noexcept;
  void drop_buffer() noexcept;

  UniqueFd fd_;
  BufferPool& buffers_;
  Fiber* fiber_ = nullptr;
  StreamOwner* owner_ = nullptr;
  ConsoleHandoff* console_ = nullptr;
  bool cut_ = false;
  Want want_ = Want::nothing;
  bool readable_ = false;
  bool hung_up_ = false;
  bool closing_ = false;
  bool writable_ = true;
  // The input buffer: one of the loop's pool at the usual size, else a
  // mapping of its own, whose memory goes back to the system as soon as it
  // is let go (the allocator would keep it).
  char* in_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t received_ = 0;
};

// Input buffers of the usual size, kept by a loop for its connections.
class BufferPool {
 public:
  explicit BufferPool(std::size_t keep) : keep_(keep) {}
  std::unique_ptr<char[]> take();
  void give(std::unique_ptr<char[]> buffer) noexcept;

 private:
  std::size_t keep_;
  std::vector<std::unique_ptr<char[]>> free_;
};

}  // namespace platform::http
