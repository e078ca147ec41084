#pragma once

#include <cstddef>

namespace platform::http {

// Requests that wait, each on its fiber, for something outside the server
// before they start (such as a slot for a tool run). None of them has
// started, so the server may turn the one that came last away unserved to
// have its descriptors back, and a stop turns them all away. Their owner
// implements this and hands it to the server; the waiter turned away answers
// by itself, and its connection closes after that answer.
class QueuedRequests {
 public:
  // Why a waiter is turned away.
  enum class Why {
    shedding,  // its descriptors are needed
    stopping,  // the server stops
  };

  virtual ~QueuedRequests() = default;
  // How many wait now.
  virtual std::size_t waiting() noexcept = 0;
  // Ends the wait of the one that came last, telling it why; false when none
  // waits.
  virtual bool refuse_newest(Why why) noexcept = 0;
};

}  // namespace platform::http
