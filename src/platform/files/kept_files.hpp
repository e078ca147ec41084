#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/unique_fd.hpp"
#include "platform/files/root_watch.hpp"
#include "platform/base/kept_descriptors.hpp"

namespace platform {

// An open regular file, shared by the requests that serve it; its
// descriptor closes with the last of them.
class KeptFile {
 public:
  explicit KeptFile(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Keeps regular files directly in one directory (root) open between
// requests, so that a request for one needs no open and no close. A kept
// file is used while its RootWatch says root is unchanged: a file created,
// moved, deleted or given other attributes in root forgets every kept file,
// and a watch that is off keeps none. What a file holds and its size are
// read from the descriptor at every request, so that a file written in
// place is served as it is now.
//
// The files kept are few and counted in the server's descriptor reserve
// (platform::kept_file_descriptors); once that many are kept no more are, until
// a change in root forgets them.
//
// Safe to use from many threads at once.
class KeptFiles {
 public:
  static constexpr std::size_t default_capacity = kept_file_descriptors;

  explicit KeptFiles(std::shared_ptr<RootWatch> watch, std::size_t capacity = default_capacity);
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;

  // The file kept for name, one component directly in root, when root has
  // not changed since it was kept; else nothing.
  std::shared_ptr<const KeptFile> find(std::string_view name);

  // A mark to take before opening a name, for keep().
  std::uint64_t mark() const noexcept { return watch_->generation(); }

  // Called with fd, the regular file that name named when it was opened
  // after mark was taken: keeps it when nothing in root has changed since
  // (a look at the watch, once per file kept) and the budget has a descriptor to spare, taking fd
  // and returning the kept file; else returns nothing and leaves fd to the
  // caller.
  std::shared_ptr<const KeptFile> keep(std::string_view name, UniqueFd& fd, std::uint64_t mark);

  // The number of files kept.
  std::size_t size() const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };
  using Files = std::unordered_map<std::string, std::shared_ptr<const KeptFile>, NameHash, std::equal_to<>>;

  std::shared_ptr<const KeptFile> lookup(std::string_view name, std::uint64_t& generation);
  void forget_if_changed(Files& gone);

  std::shared_ptr<RootWatch> watch_;
  std::size_t capacity_;
  // Guards files_ and seen_, and is never held across a system call: the
  // files a change forgets are closed after it is given up.
  mutable std::mutex mutex_;
  Files files_;
  std::uint64_t seen_ = 0;
};

}  // namespace platform
