#include "platform/files/kept_files.hpp"

#include <utility>

namespace platform {

namespace {

bool eligible(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

KeptFiles::KeptFiles(std::shared_ptr<RootWatch> watch, std::size_t capacity)
    : watch_(std::move(watch)), capacity_(capacity), seen_(watch_->generation()) {}

// Called with mutex_ held: the files kept in an earlier generation move to
// gone, to be closed once the lock is given up.
void KeptFiles::forget_if_changed(Files& gone) {
  const std::uint64_t now = watch_->generation();
  if (seen_ == now) return;
  gone.swap(files_);
  seen_ = now;
}

std::shared_ptr<const KeptFile> KeptFiles::lookup(std::string_view name) {
  Files gone;
  const std::lock_guard lock(mutex_);
  forget_if_changed(gone);
  const auto found = files_.find(name);
  return found == files_.end() ? nullptr : found->second;
}

std::shared_ptr<const KeptFile> KeptFiles::find(std::string_view name) {
  // Looked up even when the watch has switched off: the look closes the
  // files kept before.
  if (!eligible(name)) return nullptr;
  std::shared_ptr<const KeptFile> kept = lookup(name);
  if (kept == nullptr) return nullptr;
  const bool unchanged = watch_->unchanged();
  // Looked up again: a thread that applied events meanwhile, this one
  // included, has started a new generation by now, and the look forgets
  // (and closes) the files of the old one.
  return lookup(name) == kept && unchanged ? kept : nullptr;
}

std::shared_ptr<const KeptFile> KeptFiles::keep(std::string_view name, UniqueFd& fd, std::uint64_t mark) {
  if (!eligible(name) || fd.get() < 0) return nullptr;
  // Changes queued but not yet taken would make the file stale at once;
  // taking them here also forgets the files an earlier change made stale,
  // so that they give up their room.
  if (!watch_->unchanged()) return nullptr;
  Files gone;
  const std::lock_guard lock(mutex_);
  forget_if_changed(gone);
  if (seen_ != mark || files_.size() >= capacity_) return nullptr;
  // Another request may have kept the name meanwhile; this one serves from
  // its own descriptor.
  auto [at, added] = files_.try_emplace(std::string(name));
  if (!added) return nullptr;
  try {
    // fd moves only once the record's memory is there.
    at->second = std::make_shared<const KeptFile>(std::move(fd));
  } catch (...) {
    files_.erase(at);
    throw;
  }
  return at->second;
}

std::size_t KeptFiles::size() const {
  const std::lock_guard lock(mutex_);
  return seen_ == watch_->generation() ? files_.size() : 0;
}

}  // namespace platform
