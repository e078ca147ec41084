#pragma once

#include <string>

namespace platform {

// The system's text for an error number, with its first letter in lower case
// ("too many open files"), as the service's messages show it.
std::string error_text(int error);

}  // namespace platform
