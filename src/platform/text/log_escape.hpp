#pragma once

#include <string>
#include <string_view>

namespace platform {

// Appends text to out so that a value taken from a request can neither end
// nor forge a line, nor steer a terminal or reorder what a reader sees: C0
// controls and DEL become \xHH, each byte of ill-formed UTF-8 becomes \xHH,
// and the C1 controls (U+0080 to U+009F) and the bidirectional overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069) become \u{HHHH}. Everything
// else, well-formed UTF-8 included, is copied as it is.
void append_log_escaped(std::string& out, std::string_view text);

// Appends byte as \xHH, in lower-case hexadecimal.
void append_byte_escape(std::string& out, unsigned char byte);

}  // namespace platform
