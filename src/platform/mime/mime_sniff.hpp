#pragma once

#include <string_view>

namespace platform {

// The bytes the sniffer looks at, at most.
inline constexpr std::size_t sniff_length = 512;

// Identifies the type of a resource of unknown type from its first bytes, by
// the WHATWG MIME Sniffing standard's rules for identifying an unknown MIME
// type (with the sniff-scriptable flag set). Text types carry
// "; charset=utf-8"; the default for text is "text/plain; charset=utf-8" and
// for binary data "application/octet-stream".
std::string_view sniff_content_type(std::string_view head) noexcept;

}  // namespace platform
