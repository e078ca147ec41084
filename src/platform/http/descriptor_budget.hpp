#pragma once

#include <cstddef>

namespace platform::http {

// How many connections the server may hold open at once: the process's
// descriptor limit, less the descriptors already open, less a reserve kept
// for the requests in progress (their files, the tool's pipes and pidfd).
// Read once when the server starts listening.
std::size_t connection_budget() noexcept;

// How many descriptors stay free for requests in progress under a limit.
std::size_t descriptor_reserve(std::size_t limit) noexcept;

}  // namespace platform::http
