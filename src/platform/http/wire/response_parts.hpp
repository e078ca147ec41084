#pragma once

#include <sys/uio.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

// What the two halves of the response stream share: its sizes and the
// small pieces of its framing.
namespace platform::http::response_parts {

// Body bytes held back to send a Content-Length.
inline constexpr std::size_t hold_back_size = 2048;
// Output bytes gathered before a write once the length is settled.
inline constexpr std::size_t coalesce_size = 16 * 1024;
// A file of a known length whose bytes and head together fit here is read
// into the reply and sent with the head in one write, not with sendfile(2):
// below about 16 KiB that costs less CPU per request on this machine, above
// it sendfile does.
inline constexpr std::size_t inline_file_size = coalesce_size;

inline iovec piece(std::string_view s) { return {const_cast<char*>(s.data()), s.size()}; }

// The size line of a chunk: hexadecimal digits and CRLF.
inline std::string_view chunk_size_line(std::uint64_t size, char (&buffer)[24]) {
  auto [end, ec] = std::to_chars(buffer, buffer + 20, size, 16);
  *end++ = '\r';
  *end++ = '\n';
  return {buffer, static_cast<std::size_t>(end - buffer)};
}

}  // namespace platform::http::response_parts
