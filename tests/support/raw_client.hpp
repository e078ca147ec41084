#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace test_support {

// A raw TCP client on 127.0.0.1 for tests where the bytes matter. It is
// used in one of two ways. Plainly: send() writes every byte, read_all()
// and read_exact() block for the answer (at most 30 s a read), and the free
// read_response() may read the socket itself. Or with limits:
// send_while_reading() takes in what arrives while it writes, so a server
// that answers (and closes) before it has read everything cannot deadlock
// the test, and the read_until() family waits at most as long as it is told;
// what came in is in received().
class RawClient {
 public:
  using clock = std::chrono::steady_clock;

  // A receive_buffer above 0 is the socket's receive buffer size, set
  // before it connects (a client whose answer should stall early).
  explicit RawClient(std::uint16_t port, int receive_buffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& received() const { return in_; }
  bool peer_closed() const { return closed_; }
  bool reset() const { return reset_; }

  // Writes every byte, blocking; stops early when the peer takes no more.
  // True when every byte was written.
  bool send(std::string_view bytes) const;
  // Sends every byte while taking in what arrives; false when the peer stops
  // taking them (it closed or reset) or the time runs out.
  bool send_while_reading(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void shutdown_write() const;

  // What received() holds, then everything until the peer closes.
  std::string read_all();
  // Exactly n bytes (received() first), or fewer if the peer closes.
  std::string read_exact(std::size_t n);

  // Reads until done(received) holds, the peer closes, or the time runs
  // out; true when done held.
  bool read_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads until the peer closes; false when the time runs out first.
  bool read_to_close(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Drops the first n received bytes, once they have been read.
  void consume(std::size_t n) { in_.erase(0, n); }

  // Closes with a reset instead of an orderly end.
  void abort();
  void close();

 private:
  // Takes in what one non-blocking receive gives.
  void take();

  int fd_ = -1;
  std::string in_;
  bool closed_ = false;
  bool reset_ = false;
};

}  // namespace test_support
