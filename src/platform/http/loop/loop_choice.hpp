#pragma once

#include <cstddef>
#include <span>

namespace platform::http {

// Where a connection that a loop has just accepted is served. The kernel
// wakes the loops unevenly for new connections, and a loop that serves
// more than the others makes each of its clients wait longer; so the
// connection goes to the loop that serves the fewest, but only when that
// one serves at least two fewer, so that connections are not passed about
// for a difference of one. A loop keeps itself awake for a moment after
// work, so a connection alone on its loop costs no more wake-ups than one
// that shares it.
//
// loads: how many connections each loop serves, those handed to it
// included; self: the accepting loop. Gives the index of the loop to serve
// it (self when it stays).
std::size_t choose_loop(std::span<const std::size_t> loads, std::size_t self) noexcept;

}  // namespace platform::http
