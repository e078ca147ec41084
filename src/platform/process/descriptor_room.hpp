#pragma once

#include <cerrno>

#include "platform/fiber/ready_wait.hpp"

namespace platform {

// True when an open failed for want of a descriptor, and a connection was
// closed to make room for one more try.
inline bool made_room_after(int error) { return (error == EMFILE || error == ENFILE) && make_descriptor_room(); }

}  // namespace platform
