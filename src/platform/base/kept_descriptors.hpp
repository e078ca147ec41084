#pragma once

#include <cstddef>

namespace platform {

// The most files the static files keep open between requests
// (platform::KeptFiles); the server counts them in the descriptors it keeps
// free for the requests in progress.
inline constexpr std::size_t kept_file_descriptors = 16;

}  // namespace platform
