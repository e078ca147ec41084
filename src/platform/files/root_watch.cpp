#include "platform/files/root_watch.hpp"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

namespace {

// What changes root's entries, what they lead to, or root itself: every such
// event starts a new generation or switches off. IN_ONLYDIR and
// IN_DONT_FOLLOW refuse a root that is not a directory of its own (a
// symbolic link to one could be pointed elsewhere without an event here).
constexpr std::uint32_t root_events = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// What makes an ancestor's path name another directory: it moved (it cannot
// be deleted or replaced while root is inside it).
constexpr std::uint32_t ancestor_events = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The events about the watched directory itself, each of which means that
// its path may now name another one.
constexpr std::uint32_t self_events = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// The paths of root's proper ancestors, outermost first, then root itself;
// empty when root cannot be watched exactly ("." or ".." in it, or empty).
std::vector<std::string> watched_paths(const std::string& root) {
  std::vector<std::string> paths;
  std::string prefix = root.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  while (start < root.size()) {
    std::size_t end = root.find('/', start);
    if (end == std::string::npos) end = root.size();
    const std::string_view part(root.data() + start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return {};
    if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
    prefix.append(part);
    paths.push_back(prefix);
  }
  return paths;
}

// True when path is a directory itself, not a symbolic link to one.
bool plain_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool RootWatch::is_entry_name(std::string_view name) noexcept {
  return !name.empty() && name.size() <= longest_name && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

RootWatch::RootWatch(std::string root) : root_(std::move(root)), paths_(watched_paths(root_)) {
  if (paths_.empty()) return;
  inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify_.get() < 0) return;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const int watch = watch_path(i);
    if (watch < 0) {
      inotify_.reset();
      return;
    }
    watches_.push_back(watch);
  }
  root_watch_ = watches_.back();
  // The watches come first: a directory swapped for a link after its check
  // was moved away, and so queued an event that switches the watch off.
  for (const std::string& path : paths_) {
    if (!plain_directory(path)) {
      inotify_.reset();
      return;
    }
  }
  on_.store(true, std::memory_order_release);
}

int RootWatch::watch_path(std::size_t i) const {
  const bool is_root = i + 1 == paths_.size();
  return ::inotify_add_watch(inotify_.get(), paths_[i].c_str(), is_root ? root_events : ancestor_events);
}

bool RootWatch::same_directories() const {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (watch_path(i) != watches_[i]) return false;
  }
  return true;
}

bool RootWatch::unchanged() {
  if (!on()) return false;
  // The look leaves the queue as it is, so that while nothing changes the
  // threads asking never write to anything they share.
  int queued = 0;
  if (::ioctl(inotify_.get(), FIONREAD, &queued) != 0) return false;
  if (queued > 0) {
    drain();
    return false;
  }
  // A thread that took events announced itself before its read, and so
  // before this look found the queue empty.
  return readers_.load() == 0 && on();
}

void RootWatch::drain() {
  // Announced before the read: a thread that finds the queue empty after it
  // knows that events may have been taken but not yet applied.
  readers_.fetch_add(1);
  // Room for many events; the kernel returns whole events only.
  alignas(inotify_event) char buffer[4096];
  // A root that keeps changing is not worth reading dry; a few reads take
  // what is queued, and the rest is left to the next question.
  for (int reads = 0; reads < 8; ++reads) {
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    if (n <= 0) {
      switch_off();
      break;
    }
    if (!apply(buffer, static_cast<std::size_t>(n))) break;
  }
  readers_.fetch_sub(1);
}

bool RootWatch::apply(const char* events, std::size_t size) {
  std::size_t at = 0;
  while (at + sizeof(inotify_event) <= size) {
    inotify_event event{};
    std::memcpy(&event, events + at, sizeof event);
    at += sizeof event + event.len;
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      // Events were lost, so root or an ancestor may have moved unseen.
      // Watching a path again gives the same watch while the path still
      // names the watched directory, and fails where it is now a link.
      if (!same_directories()) {
        switch_off();
        return false;
      }
      next_generation();
      continue;
    }
    if (event.wd != root_watch_ || (event.mask & self_events) != 0) {
      switch_off();
      return false;
    }
    next_generation();
  }
  return true;
}

void RootWatch::next_generation() noexcept { generation_.fetch_add(1, std::memory_order_acq_rel); }

void RootWatch::switch_off() noexcept {
  on_.store(false, std::memory_order_release);
  next_generation();
}

}  // namespace platform
