#include "platform/files/absent_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace platform {

AbsentNames::AbsentNames(std::string root, std::size_t capacity)
    : AbsentNames(std::make_shared<RootWatch>(std::move(root)), capacity) {}

AbsentNames::AbsentNames(std::shared_ptr<RootWatch> watch, std::size_t capacity)
    : watch_(std::move(watch)), capacity_(capacity), seen_(watch_->generation()) {}

// Called with mutex_ held: names learnt in an earlier generation are gone.
void AbsentNames::forget_if_changed() {
  const std::uint64_t now = watch_->generation();
  if (seen_ == now) return;
  names_.clear();
  seen_ = now;
}

// Whether name is remembered absent, and in generation the generation that
// holds for.
bool AbsentNames::remembered_absent(std::string_view name, std::uint64_t& generation) {
  const std::lock_guard lock(mutex_);
  forget_if_changed();
  generation = seen_;
  const auto found = names_.find(name);
  return found != names_.end() && found->second;
}

bool AbsentNames::is_absent(std::string_view name) {
  std::uint64_t generation = 0;
  if (!on() || !RootWatch::is_entry_name(name) || !remembered_absent(name, generation)) return false;
  // A thread that applied events meanwhile has started a new generation by
  // now, which forgets the name.
  return watch_->unchanged() && watch_->generation() == generation;
}

void AbsentNames::remember(std::string_view name, std::uint64_t mark) {
  if (!on() || !RootWatch::is_entry_name(name)) return;
  {
    // A name known either way needs no second look: one present stays so
    // until a change in root forgets it.
    const std::lock_guard lock(mutex_);
    forget_if_changed();
    if (names_.find(name) != names_.end()) return;
  }
  // Open says ENOENT also for a symbolic link whose target is missing; such
  // a name is remembered as present, since its target may appear elsewhere.
  const std::string path = watch_->root() + "/" + std::string(name);
  struct stat st {};
  const bool present = ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!present && errno != ENOENT) return;
  const std::lock_guard lock(mutex_);
  forget_if_changed();
  if (seen_ != mark) return;
  if (names_.size() >= capacity_) names_.clear();
  names_.emplace(name, !present);
}

std::size_t AbsentNames::size() const {
  const std::lock_guard lock(mutex_);
  return seen_ == watch_->generation() ? names_.size() : 0;
}

}  // namespace platform
