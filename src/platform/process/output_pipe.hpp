#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/unique_fd.hpp"

namespace platform {

// The read end of one of the child's pipes and what came through it. At
// most limit bytes are kept; the rest is read and dropped.
class OutputPipe {
 public:
  explicit OutputPipe(std::size_t limit) : limit_(limit) {}

  UniqueFd& fd() { return fd_; }
  bool open() const { return fd_.get() >= 0; }

  // Opens the pipe, both ends close-on-exec: the read end, kept here,
  // non-blocking, and the write end, which the child gets as a standard
  // stream, blocking and above 2. Gives 0 or an error number.
  int open_pipe(UniqueFd& write_end);

  // Reads what the pipe holds now, until it would block or is at end of
  // file; closes it at end of file. What is kept
  // goes into pieces that start small, as most output is, and double up to
  // piece_size: a short output costs no large allocation, and a long one is
  // never copied whole while the loop waits.
  void drain();

  // Everything kept, in one string. The pieces of a long output are joined
  // one at a time, each freed once copied, and the loop serves its other
  // connections in between.
  std::string take();

 private:
  static constexpr std::size_t first_size = 4096;
  static constexpr std::size_t piece_size = 1024 * 1024;

  struct Piece {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t used = 0;
  };

  void add_piece();

  UniqueFd fd_;
  std::vector<Piece> pieces_;
  std::size_t used_ = 0;
  std::size_t limit_;
};

}  // namespace platform
