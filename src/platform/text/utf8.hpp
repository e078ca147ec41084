#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// The length of the well-formed UTF-8 sequence that begins text[i], or 0 when
// none begins there (an ASCII byte, a stray continuation byte, an overlong
// form, an encoded surrogate, a code point above U+10FFFF or a sequence cut
// short). Only sequences of two to four bytes count.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

}  // namespace platform
