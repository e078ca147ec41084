#pragma once

#include <cstddef>

namespace platform::http {

// Closes asked of other loops that may be under way at once, each of them a
// connection past the budget until it is done.
inline constexpr std::size_t shedding_overdraft = 16;

// How many connections the server may hold open at once: the process's
// descriptor limit, less the descriptors already open, less a reserve kept
// for the requests in progress (their files, the tool's pipes and pidfd)
// and for the connections that loops are closing to make room. Read once
// when the server starts listening.
std::size_t connection_budget(std::size_t loops) noexcept;

}  // namespace platform::http
