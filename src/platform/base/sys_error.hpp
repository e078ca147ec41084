#pragma once

#include <string>

namespace platform {

// The system's text for an error number, in lower case ("address already in
// use"), or "errno N" for a number the system has no text for.
std::string sys_error_text(int error);

}  // namespace platform
