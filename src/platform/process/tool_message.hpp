#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The most of the docker CLI's standard error that is shown, in bytes as written,
// and how far back from that limit a cut looks for a line end.
inline constexpr std::size_t shown_message_bytes = 4096;
inline constexpr std::size_t line_end_window = 512;

// The docker CLI's standard error as people are shown it: at most
// shown_message_bytes of it, cut after a line feed when one falls in the
// last line_end_window bytes of those, else at a UTF-8 character boundary;
// every byte that is not part of printable UTF-8 (line feed and tab aside)
// written as \xHH in lower case; ending in exactly one line feed. Control
// characters, U+0080 to U+009F, U+2028, U+2029 and malformed sequences count
// as not printable. Empty when it wrote nothing but line feeds.
std::string shown_tool_message(std::string_view standard_error);

// Each line of text indented by two blanks; text is empty or ends in a line
// feed, and so is the result.
std::string indented_lines(std::string_view text);

}  // namespace platform
