#pragma once

#include <cstddef>
#include <span>

namespace platform::http {

// How many connections a loop serves before it hands new ones on: a loop
// with a few connections answers them from one wake-up, where a loop of
// their own would each sleep and wake for every request.
inline constexpr std::size_t busy_load = 4;

// Where a connection that a loop has just accepted is served. The kernel
// wakes the loops unevenly for new connections, and a loop that serves
// many more than the others makes each of its clients wait longer; so once
// the accepting loop serves more than busy_load, the connection goes to the
// loop that serves the fewest, but only when that one serves at least two
// fewer, so that connections are not passed about for a difference of one.
//
// loads: how many connections each loop serves, those handed to it
// included; self: the accepting loop. Gives the index of the loop to serve
// it (self when it stays).
std::size_t choose_loop(std::span<const std::size_t> loads, std::size_t self) noexcept;

}  // namespace platform::http
