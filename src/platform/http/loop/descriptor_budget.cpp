#include "platform/http/loop/descriptor_budget.hpp"

#include "platform/http/shedding/budget_policy.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <limits>

namespace platform::http {

namespace {

// The descriptors this process holds now, the directory's own not counted.
std::size_t open_descriptors() noexcept {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;
}

}  // namespace

std::size_t descriptor_reserve(std::size_t loops, std::size_t request_needs) noexcept {
  // Each close under way is a connection past the budget until it is done.
  return request_needs + loops + kept_file_descriptors + BudgetPolicy::overdraft + reserve_margin;
}

std::size_t connection_budget(std::size_t loops, std::size_t request_needs) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t taken = open_descriptors() + descriptor_reserve(loops, request_needs);
  // A limit too low for any reserve still lets one connection in at a time.
  return soft > taken ? soft - taken : 1;
}

}  // namespace platform::http
