#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/unique_fd.hpp"

namespace platform {

// Remembers names directly in one directory (root) that were found not to
// exist, so that a request for such a name, or for any path below it, needs
// no failing open. It also remembers the names it found to exist, so that
// it looks each up once, not on every miss below one of them. The
// directory and each of its ancestors are watched with inotify: any change
// of an entry in root forgets every name, and root or an ancestor moved,
// deleted or unmounted switches the memory off for good, as does a root
// that is missing, names a symbolic link anywhere on its path, or cannot be
// watched (no inotify, no descriptor left). When off, every question is
// answered "not known" and the caller opens as it would without the memory.
// What inotify cannot see is not seen: a file system mounted later over
// root or one of its ancestors.
//
// A remembered name is answered absent only after a look at the inotify
// descriptor (FIONREAD, which takes nothing from it) found nothing queued
// and no thread applying events it took. The kernel queues an event inside
// the system call that makes the change, so a change that happened before a
// request was received is always seen by that request.
//
// Safe to use from many threads at once.
class AbsentNames {
 public:
  static constexpr std::size_t default_capacity = 256;
  // The longest name remembered, in bytes (NAME_MAX on Linux).
  static constexpr std::size_t longest_name = 255;

  explicit AbsentNames(std::string root, std::size_t capacity = default_capacity);
  AbsentNames(const AbsentNames&) = delete;
  AbsentNames& operator=(const AbsentNames&) = delete;

  // True while the memory is in use; once false it stays false.
  bool on() const noexcept { return on_.load(std::memory_order_acquire); }

  // True when name, one component directly in root, is remembered as absent
  // and nothing in root has changed since.
  bool is_absent(std::string_view name);

  // A mark to take before opening a name, for remember(): a change seen
  // between the mark and remember() keeps the name from being remembered.
  std::uint64_t mark() const noexcept { return generation_.load(std::memory_order_acquire); }

  // Called when opening name, or a path below it, failed with "no such
  // file" after mark was taken: remembers name as absent when root holds no
  // entry of that name (not even a dangling symbolic link, whose target
  // could appear with no change in root), else as present. A full memory
  // forgets every name and starts again.
  void remember(std::string_view name, std::uint64_t mark);

  // The number of names remembered, absent or present.
  std::size_t size() const;

 private:
  // Transparent hashing, so that a lookup needs no string of its own.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };

  int watch_path(std::size_t i) const;
  bool same_directories() const;
  bool remembered_absent(std::string_view name) const;
  bool drain();
  bool apply(const char* events, std::size_t size);
  void forget();
  void switch_off();

  std::string root_;
  std::size_t capacity_;
  // Root's proper ancestors, outermost first, then root, and their watches.
  std::vector<std::string> paths_;
  std::vector<int> watches_;
  UniqueFd inotify_;
  int root_watch_ = -1;
  std::atomic<bool> on_{false};
  // Counts the forgettings; changed only under mutex_.
  std::atomic<std::uint64_t> generation_{0};
  // The threads between announcing a read of the inotify descriptor and
  // having applied what it returned. Written only when root has changed.
  std::atomic<int> readers_{0};
  // Guards names_ only, and is never held across a system call: a lookup,
  // an insert or a clear of a few hundred short strings is shorter than any
  // system call, so loops seldom wait on it, and a table per thread would
  // need as many inotify descriptors, each read on every hit.
  mutable std::mutex mutex_;
  // Each name remembered, and whether it is absent.
  std::unordered_map<std::string, bool, NameHash, std::equal_to<>> names_;
};

}  // namespace platform
