#pragma once

#include <cstddef>

#include "platform/base/kept_descriptors.hpp"

namespace platform::http {

// Descriptors kept free beyond what the reserve counts for, so that a
// descriptor the count misses (a log file reopened, a library's own) does
// not cost a request its answer.
inline constexpr std::size_t reserve_margin = 4;

// The descriptors kept for the requests in progress: request_needs, what the
// caller reserves (such as the tool runs at once, their pipes and pidfds),
// one per loop for what a request of it opens meanwhile (a file, a pidfd),
// the files kept open, the shed closes under way, and the margin. A request
// that finds no descriptor left all the same closes an idle connection and
// tries again.
std::size_t descriptor_reserve(std::size_t loops, std::size_t request_needs) noexcept;

// How many connections the server may hold open at once: the process's
// descriptor limit, less the descriptors already open, less the reserve.
// Read once when the server starts listening.
std::size_t connection_budget(std::size_t loops, std::size_t request_needs) noexcept;

}  // namespace platform::http
