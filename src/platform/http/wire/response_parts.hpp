#pragma once

#include <sys/uio.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The sizes of the response stream and the small pieces of its framing.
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

// A response field name must be a token; anything else would corrupt the head.
bool valid_field_name(std::string_view name);
// Appends "name: value\r\n"; line breaks inside the value become blanks, so
// that no value can start a field or a body of its own.
void append_field(std::string& out, std::string_view name, std::string_view value);
// pread(2) of up to size bytes at offset into data, again after EINTR and
// short reads; the bytes read, fewer at the file's end or on a failure.
std::size_t read_at(int fd, char* data, std::size_t size, std::uint64_t offset) noexcept;

}  // namespace platform::http::response_parts
