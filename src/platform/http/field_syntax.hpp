#pragma once

#include <cstddef>
#include <string_view>

namespace platform::http {

// The most bytes of chunk extensions one chunk line may carry.
inline constexpr std::size_t chunk_extensions_limit = 4096;

// True when text, everything of a chunk line between the chunk size and the
// line's CRLF, is a list of chunk extensions of RFC 9112 section 7.1.1:
// *( BWS ";" BWS name [ BWS "=" BWS value ] ), the name a token, the value a
// token or a quoted string of qdtext and quoted-pair, no control byte but
// HTAB anywhere, at most chunk_extensions_limit bytes. Empty text is valid.
bool valid_chunk_extensions(std::string_view text);

// True when text is a Host field value of HTTP/1.1: uri-host [ ":" port ]
// of RFC 3986 (a reg-name, an IPv4 address or an IP literal holding an IPv6
// address or an IPvFuture), with no userinfo. An empty value is valid.
bool valid_host(std::string_view text);

}  // namespace platform::http
