#include "platform/http/wire/stream.hpp"

#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/console.hpp"
#include "platform/fiber/fiber.hpp"
#include "platform/fiber/ready_wait.hpp"
#include "platform/http/wire/request_head.hpp"

namespace platform::http {

namespace {

// Room for the longest head and what may follow it in the same segment.
constexpr std::size_t max_buffer_size = head_limit + 4096;

}  // namespace

std::unique_ptr<char[]> BufferPool::take() {
  if (free_.empty()) return std::unique_ptr<char[]>(new char[Stream::initial_buffer_size]);
  std::unique_ptr<char[]> buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void BufferPool::give(std::unique_ptr<char[]> buffer) noexcept {
  // With keep_ buffers already held, the argument goes out of scope here and is freed.
  if (free_.size() < keep_) {
    try {
      free_.push_back(std::move(buffer));
    } catch (...) {
      // A buffer that cannot be kept is freed.
    }
  }
}

Stream::~Stream() {
  drop_buffer();
  close();
}

void Stream::close() noexcept { fd_.reset(); }

void Stream::drop_buffer() noexcept {
  // The capacity alone tells where the memory came from, so a mapping must never have exactly the
  // pooled size. begin_ and end_ stay as they are: grow_buffer relies on end_ after this call, and
  // other callers reset both.
  if (cap_ == initial_buffer_size) {
    buffers_.give(std::unique_ptr<char[]>(in_));
  } else if (in_ != nullptr) {
    ::munmap(in_, cap_);
  }
  in_ = nullptr;
  cap_ = 0;
}

bool Stream::note_ready(bool readable, bool writable, bool hung_up) noexcept {
  if (hung_up) hung_up_ = true;
  if (readable) readable_ = true;
  if (writable) writable_ = true;
  // Readiness is recorded even when the fiber waits for something else, so its next read or write
  // goes ahead without suspending.
  return (want_ == Want::read && readable_) || (want_ == Want::write && writable_);
}

void Stream::wait(Want want) noexcept {
  // Set before suspending, because note_ready compares against it while the fiber sleeps.
  want_ = want;
  fiber_->suspend();
  want_ = Want::nothing;
}

void Stream::wait_for_console() noexcept {
  if (console_ == nullptr || fiber_ == nullptr || !console::OutputBatch::pending()) return;
  console_->ask();
  wait(Want::console);
}

bool Stream::grow_buffer() noexcept {
  try {
    if (in_ == nullptr) {
      in_ = buffers_.take().release();
      cap_ = initial_buffer_size;
      begin_ = end_ = 0;
    }
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ < cap_) return true;
    if (begin_ > 0) {
      // Compacting moves the unconsumed bytes to the front.
      std::memmove(in_, in_ + begin_, buffered());
      end_ = buffered();
      begin_ = 0;
      return true;
    }
    if (cap_ >= max_buffer_size) return false;
    std::size_t cap = std::min(cap_ * 2, max_buffer_size);
    void* bigger = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bigger == MAP_FAILED) return false;
    // begin_ is 0 here, so the first end_ bytes are all there is to keep. The old buffer goes only
    // after the copy, and a failed mapping leaves it untouched.
    std::memcpy(bigger, in_, end_);
    drop_buffer();
    in_ = static_cast<char*>(bigger);
    cap_ = cap;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

Stream::Received Stream::receive_once() noexcept {
  if (!grow_buffer()) return Received::closed;
  const std::size_t space = cap_ - end_;
  for (;;) {
    ssize_t n = ::recv(fd_.get(), in_ + end_, space, 0);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      received_ += static_cast<std::uint64_t>(n);
      // A short read emptied the socket; the next bytes bring a new event.
      if (static_cast<std::size_t>(n) < space && !hung_up_) readable_ = false;
      return Received::some;
    }
    if (n == 0) return Received::closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = false;
      return Received::again;
    }
    return Received::closed;
  }
}

bool Stream::fill() noexcept {
  for (;;) {
    if (!readable_ && !wait_readable()) return false;
    switch (receive_once()) {
      case Received::some: return true;
      case Received::closed: return false;
      case Received::again: break;
    }
  }
}

std::size_t Stream::receive_into(char* data, std::size_t size) noexcept {
  for (;;) {
    if (!readable_ && !wait_readable()) return 0;
    ssize_t n = ::recv(fd_.get(), data, size, 0);
    if (n > 0) {
      received_ += static_cast<std::uint64_t>(n);
      if (static_cast<std::size_t>(n) < size && !hung_up_) readable_ = false;
      return static_cast<std::size_t>(n);
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    readable_ = false;
  }
}

void Stream::discard_input() noexcept {
  drop_buffer();
  begin_ = end_ = 0;
}

void Stream::shrink_input() noexcept {
  if (in_ == nullptr) return;
  const std::size_t kept = buffered();
  if (kept == 0) {
    drop_buffer();
    begin_ = end_ = 0;
    return;
  }
  if (cap_ <= initial_buffer_size) return;
  if (kept <= initial_buffer_size) {
    char* small = nullptr;
    try {
      // Taken before the large buffer is let go, so that a failed allocation loses no input.
      small = buffers_.take().release();
    } catch (const std::bad_alloc&) {
      // Without a small buffer the large one stays until the connection
      // next goes idle.
      return;
    }
    std::memcpy(small, in_ + begin_, kept);
    drop_buffer();
    in_ = small;
    cap_ = initial_buffer_size;
  } else {
    // The kept bytes move to the front, and the pages after them go back to
    // the system; a mapping may be cut short at any page.
    std::memmove(in_, in_ + begin_, kept);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGE_SIZE));
    // Rounds up to whole pages: with 4096-byte pages, 20000 kept bytes need 5 pages, 20480 bytes.
    // As kept exceeds the pooled size here, so does the new capacity, and drop_buffer still sees a
    // mapping.
    const std::size_t need = (kept + page - 1) / page * page;
    if (need < cap_ && ::munmap(in_ + need, cap_ - need) == 0) cap_ = need;
  }
  begin_ = 0;
  end_ = kept;
}

void Stream::release_idle_buffer() noexcept {
  if (in_ == nullptr || buffered() != 0) return;
  drop_buffer();
  begin_ = end_ = 0;
}

bool Stream::wait_writable() noexcept {
  if (!cut_) {
    if (owner_ != nullptr) owner_->write_wait_changed(true);
    wait(Want::write);
    if (owner_ != nullptr) owner_->write_wait_changed(false);
  }
  // Looked at again because the cut may have come while the fiber was suspended.
  return !cut_;
}

bool Stream::wait_readable() noexcept {
  if (!cut_) {
    if (owner_ != nullptr) owner_->read_wait_changed(true);
    wait(Want::read);
    if (owner_ != nullptr) owner_->read_wait_changed(false);
  }
  return !cut_;
}

std::error_code Stream::send(iovec* iov, int count, int flags) noexcept {
  // A request given up (shed, or its client left) sends nothing more: its
  // connection closes at once.
  if (cut_ && count > 0) return std::make_error_code(std::errc::connection_aborted);
  while (count > 0) {
    if (!writable_ && !wait_writable()) return std::make_error_code(std::errc::connection_aborted);
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd_.get(), &msg, flags | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        writable_ = false;
        continue;
      }
      return {errno, std::system_category()};
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
      // A peer that reads as fast as a long body is sent would keep the
      // loop here; its other connections are served between the sends of
      // the fiber that serves this one.
      if (fiber_ != nullptr) yield_to_loop();
    }
  }
  return {};
}

std::error_code Stream::send(std::string_view bytes) noexcept {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  return send(&iov, 1);
}

std::uint64_t Stream::send_file(int file, std::uint64_t offset, std::uint64_t count, std::error_code& error,
                                bool& unsupported) noexcept {
  std::uint64_t sent = 0;
  auto off = static_cast<off_t>(offset);
  if (cut_ && count > 0) {
    error = std::make_error_code(std::errc::connection_aborted);
    return 0;
  }
  while (sent < count) {
    if (cut_ || (!writable_ && !wait_writable())) {
      error = std::make_error_code(std::errc::connection_aborted);
      break;
    }
    auto step = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, std::size_t{1} << 30));
    ssize_t n = ::sendfile(fd_.get(), file, &off, step);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      writable_ = false;
      continue;
    }
    if (sent == 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      unsupported = true;
      break;
    }
    error = std::error_code(errno, std::system_category());
    break;
  }
  return sent;
}

}  // namespace platform::http
