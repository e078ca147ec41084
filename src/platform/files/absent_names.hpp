#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/files/root_watch.hpp"

namespace platform {

// Remembers names directly in one directory (root) that were found not to
// exist, so that a request for such a name, or for any path below it, needs
// no failing open. It also remembers the names it found to exist, so that
// it looks each up once, not on every miss below one of them. What it knows
// holds while its RootWatch says root is unchanged: a change of root's
// entries forgets every name, and a watch that is off (root moved, not
// watchable) answers every question "not known", so that the caller opens
// as it would without the memory.
//
// Safe to use from many threads at once.
class AbsentNames {
 public:
  static constexpr std::size_t default_capacity = 256;

  // A memory of its own watch over root, or one that shares watch.
  explicit AbsentNames(std::string root, std::size_t capacity = default_capacity);
  explicit AbsentNames(std::shared_ptr<RootWatch> watch, std::size_t capacity = default_capacity);
  AbsentNames(const AbsentNames&) = delete;
  AbsentNames& operator=(const AbsentNames&) = delete;

  // True while the memory is in use; once false it stays false.
  bool on() const noexcept { return watch_->on(); }

  // True when name, one component directly in root, is remembered as absent
  // and nothing in root has changed since.
  bool is_absent(std::string_view name);

  // A mark to take before opening a name, for remember(): a change seen
  // between the mark and remember() keeps the name from being remembered.
  std::uint64_t mark() const noexcept { return watch_->generation(); }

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

  bool remembered_absent(std::string_view name, std::uint64_t& generation);
  void forget_if_changed();

  std::shared_ptr<RootWatch> watch_;
  std::size_t capacity_;
  // Guards names_ only, and is never held across a system call: a lookup,
  // an insert or a clear of a few hundred short strings is shorter than any
  // system call, so loops seldom wait on it, and a table per thread would
  // need as many inotify descriptors, each read on every hit.
  mutable std::mutex mutex_;
  // Each name remembered, and whether it is absent, as of generation seen_
  // of the watch.
  std::unordered_map<std::string, bool, NameHash, std::equal_to<>> names_;
  std::uint64_t seen_ = 0;
};

}  // namespace platform
