#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/unique_fd.hpp"

namespace platform {

// Watches one directory (root) and each of its ancestors with inotify, so
// that what is remembered about root's entries can be trusted without a
// look at the file system. Any change of an entry in root (created, moved,
// deleted, its attributes changed) or of root's own attributes starts a new
// generation; root or an ancestor moved, deleted or unmounted switches the
// watch off for good, as does a root that is missing, names a symbolic link
// anywhere on its path, or cannot be watched (no inotify, no descriptor
// left). What inotify cannot see is not seen: a file system mounted later
// over root or an ancestor, and an ancestor's permissions changed.
//
// unchanged() looks at the inotify descriptor (FIONREAD, which takes nothing
// from it) and says true only when nothing is queued and no thread is
// applying events it took. The kernel queues an event inside the system call
// that makes the change, so a change that happened before a request was
// received is always seen by that request.
//
// Safe to use from many threads at once.
class RootWatch {
 public:
  // The longest name an entry can have, in bytes (NAME_MAX on Linux).
  static constexpr std::size_t longest_name = 255;

  // True when name is one component that root could hold as an entry.
  static bool is_entry_name(std::string_view name) noexcept;

  explicit RootWatch(std::string root);
  RootWatch(const RootWatch&) = delete;
  RootWatch& operator=(const RootWatch&) = delete;

  const std::string& root() const noexcept { return root_; }

  // True while the watch is in use; once false it stays false.
  bool on() const noexcept { return on_.load(std::memory_order_acquire); }

  // Counts the changes seen; what was learnt in one generation holds only
  // while generation() still returns it.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  // True when the watch is on and root has not changed since the last
  // generation began. False means "not known": the events queued (if any)
  // have been taken, and the caller looks at the file system itself. What a
  // caller learnt in generation g holds when, after a true answer,
  // generation() still returns g.
  bool unchanged();

 private:
  int watch_path(std::size_t i) const;
  bool same_directories() const;
  void drain();
  bool apply(const char* events, std::size_t size);
  void next_generation() noexcept;
  void switch_off() noexcept;

  std::string root_;
  // Root's proper ancestors, outermost first, then root, and their watches.
  std::vector<std::string> paths_;
  std::vector<int> watches_;
  UniqueFd inotify_;
  int root_watch_ = -1;
  std::atomic<bool> on_{false};
  std::atomic<std::uint64_t> generation_{0};
  // The threads between announcing a read of the inotify descriptor and
  // having applied what it returned. Written only when root has changed.
  std::atomic<int> readers_{0};
};

}  // namespace platform
