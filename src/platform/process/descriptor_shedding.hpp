#pragma once

#include <cerrno>

#include "platform/fiber/ready_wait.hpp"

namespace platform {

// True when an open failed for want of a descriptor, and a connection was
// shed for one more try.
inline bool shed_after(int error) { return (error == EMFILE || error == ENFILE) && shed_for_descriptor(); }

}  // namespace platform
