#include "platform/files/kept_files.hpp"

#include <utility>

namespace platform {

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

// The file kept for name, and in generation the generation it holds for.
std::shared_ptr<const KeptFile> KeptFiles::lookup(std::string_view name, std::uint64_t& generation) {
  Files gone;
  const std::lock_guard lock(mutex_);
  forget_if_changed(gone);
  generation = seen_;
  const auto found = files_.find(name);
  return found == files_.end() ? nullptr : found->second;
}

std::shared_ptr<const KeptFile> KeptFiles::find(std::string_view name) {
  // Looked up even when the watch has switched off: the look closes the
  // files kept before.
  if (!RootWatch::is_entry_name(name)) return nullptr;
  std::uint64_t generation = 0;
  std::shared_ptr<const KeptFile> kept = lookup(name, generation);
  if (kept == nullptr) return nullptr;
  // A thread that applied events meanwhile, this one included, has started
  // a new generation by now.
  if (watch_->unchanged() && watch_->generation() == generation) return kept;
  // Looked up again so that the files of the old generation are forgotten
  // (and closed) now, not at the next request.
  lookup(name, generation);
  return nullptr;
}

std::shared_ptr<const KeptFile> KeptFiles::keep(std::string_view name, UniqueFd& fd, std::uint64_t mark) {
  if (!RootWatch::is_entry_name(name) || fd.get() < 0) return nullptr;
  // Changes queued but not yet taken would make the file stale at once;
  // taking them here also forgets the files an earlier change made stale,
  // so that they give their descriptors back to the budget.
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
