#pragma once

#include <string_view>

namespace middleware {

// The word both log writers of the chain put in brackets before each entry.
inline constexpr std::string_view log_tag = "service";

}  // namespace middleware
