#include "platform/process/output_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/sys_error.hpp"
#include "platform/fiber/ready_wait.hpp"
#include "platform/process/descriptor_shedding.hpp"
#include "platform/process/process_runner.hpp"

namespace platform {

int OutputPipe::open_pipe(UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Out of descriptors, two connections are shed for one try more: one
    // for each end.
    if (!shed_after(errno)) return errno;
    shed_for_descriptor();
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  }
  fd_.reset(fds[0]);
  write_end.reset(fds[1]);
  // The write end is the child's alone, and blocking, as standard streams
  // are; the two ends are apart open files, so the read end stays as it is.
  if (::fcntl(write_end.get(), F_SETFL, 0) != 0) return errno;
  // A write end on 0, 1 or 2 (this process runs with those closed) moves
  // up, so that one dup2 in the child cannot replace the other's source.
  if (write_end.get() <= STDERR_FILENO) {
    int moved = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    write_end.reset(moved);
  }
  return 0;
}

void OutputPipe::drain() {
  char scratch[first_size];
  for (;;) {
    // Reads go straight into the last piece once one is there. Until then,
    // and past the limit, they go to the stack; a piece is made only for
    // bytes that came: most runs write nothing on one of their two pipes,
    // and its end of file then costs no allocation.
    const bool direct = used_ < limit_ && !pieces_.empty();
    char* into = scratch;
    std::size_t space = sizeof scratch;
    if (direct) {
      if (pieces_.back().used == pieces_.back().size) add_piece();
      Piece& last = pieces_.back();
      into = last.bytes.get() + last.used;
      space = last.size - last.used;
    }
    ssize_t n = ::read(fd_.get(), into, space);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      if (direct) {
        used_ += got;
        pieces_.back().used += got;
      } else if (used_ < limit_) {
        // The first piece is as large as the scratch, or as the limit
        // leaves; what does not fit is dropped.
        add_piece();
        Piece& first = pieces_.back();
        first.used = std::min(got, first.size);
        std::copy_n(scratch, first.used, first.bytes.get());
        used_ += first.used;
      }
      // A short read has most likely emptied the pipe; the read after it
      // still looks, as it costs no wait: a child that has ended meanwhile
      // is at end of file now, and its run needs no further wake-up.
    } else if (n == 0) {
      fd_.reset();
      return;
    } else if (errno == EAGAIN) {
      return;
    } else if (errno != EINTR) {
      throw ProcessError("read output: " + sys_error_text(errno));
    }
  }
}

std::string OutputPipe::take() {
  std::string out;
  out.reserve(used_);
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    out.append(pieces_[i].bytes.get(), pieces_[i].used);
    pieces_[i].bytes.reset();
    if (i + 1 < pieces_.size()) yield_to_loop();
  }
  pieces_.clear();
  return out;
}

void OutputPipe::add_piece() {
  std::size_t size = pieces_.empty() ? first_size : std::min(pieces_.back().size * 2, piece_size);
  size = std::min(size, limit_ - used_);
  pieces_.push_back(Piece{std::make_unique_for_overwrite<char[]>(size), size, 0});
}

}  // namespace platform
