#pragma once

#include <string>
#include <string_view>

namespace platform {

// Lexically cleans an absolute path: runs of "/" become one, "." segments go,
// ".." drops the segment in front of it (at the root it drops nothing), and a
// trailing "/" is dropped unless the path is the root alone. A path that does
// not begin with "/" is cleaned as if it did; the empty path gives "/".
std::string clean_path(std::string_view path);

// Percent-encodes a path for a Location header: letters, digits and
// - . _ ~ $ & + , / : ; = @ stay, every other byte becomes %XX (upper case).
std::string escape_path(std::string_view path);

// Replaces & < > " ' with their HTML character references.
std::string html_escape(std::string_view text);

}  // namespace platform
