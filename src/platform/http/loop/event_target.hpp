#pragma once

#include <cstdint>

namespace platform::http {

// Whatever an event loop watches a descriptor for.
class EventTarget {
 public:
  virtual void on_events(std::uint32_t events) noexcept = 0;

 protected:
  ~EventTarget() = default;
};

}  // namespace platform::http
