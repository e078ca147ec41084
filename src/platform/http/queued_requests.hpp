#pragma once

#include <cstddef>

namespace platform::http {

// Requests that wait, each on its fiber, for something outside the server
// before they start (such as a slot for a tool run). None of them has
// started, so the server may turn the one that came last away unserved to
// have its descriptors back, and a stop turns them all away. Their owner
// fills this in and hands it to the server; the waiter turned away answers
// by itself, and its connection closes after that answer. Plain functions
// rather than virtual ones: the server calls them when it has no descriptor
// left, where a sanitizer's check of a virtual call would need one.
struct QueuedRequests {
  // Why a waiter is turned away.
  enum class Why {
    shedding,  // its descriptors are needed
    stopping,  // the server stops
  };

  // What both functions are called with.
  void* owner = nullptr;
  // How many wait now.
  std::size_t (*count)(void* owner) noexcept = nullptr;
  // Ends the wait of the one that came last, telling it why; false when none
  // waits.
  bool (*refuse)(void* owner, Why why) noexcept = nullptr;

  // The same, for none waiting where the functions are not filled in.
  std::size_t waiting() const noexcept { return count != nullptr ? count(owner) : 0; }
  bool refuse_newest(Why why) const noexcept { return refuse != nullptr && refuse(owner, why); }
};

}  // namespace platform::http
