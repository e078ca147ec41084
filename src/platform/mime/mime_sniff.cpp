#include "platform/mime/mime_sniff.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view html_type = "text/html; charset=utf-8";
constexpr std::string_view xml_type = "text/xml; charset=utf-8";
constexpr std::string_view text_type = "text/plain; charset=utf-8";
constexpr std::string_view binary_type = "application/octet-stream";

// Which leading bytes a signature lets through before its pattern starts.
enum class Leading { none, whitespace };

// One row of a signature table. The pattern is compared byte by byte after
// AND-ing the input with the mask (0xFF: exact, 0xDF: ASCII letters of either
// case, 0x00: any byte); an empty mask means every byte is exact. A
// tag-terminated pattern must be followed by a space or '>'.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  Leading leading;
  bool tag_terminated;
  std::string_view type;
};

constexpr bool masks_fit(std::span<const Signature> rows) {
  for (const Signature& row : rows) {
    if (row.pattern.empty()) return false;
    if (!row.mask.empty() && row.mask.size() != row.pattern.size()) return false;
  }
  return true;
}

constexpr bool is_whitespace_byte(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

constexpr bool is_tag_terminating_byte(unsigned char c) { return c == 0x20 || c == 0x3E; }

constexpr bool is_binary_data_byte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

unsigned char byte_at(std::string_view input, std::size_t i) { return static_cast<unsigned char>(input[i]); }

bool matches(std::string_view input, const Signature& row) {
  std::size_t s = 0;
  if (row.leading == Leading::whitespace) {
    while (s < input.size() && is_whitespace_byte(byte_at(input, s))) ++s;
  }
  const std::size_t needed = row.pattern.size() + (row.tag_terminated ? 1 : 0);
  if (input.size() - s < needed) return false;
  for (std::size_t p = 0; p < row.pattern.size(); ++p, ++s) {
    const unsigned char mask = row.mask.empty() ? 0xFF : static_cast<unsigned char>(row.mask[p]);
    if ((byte_at(input, s) & mask) != static_cast<unsigned char>(row.pattern[p])) return false;
  }
  return !row.tag_terminated || is_tag_terminating_byte(byte_at(input, s));
}

// The type of the first row that matches, or empty.
std::string_view first_match(std::string_view input, std::span<const Signature> rows) {
  for (const Signature& row : rows) {
    if (matches(input, row)) return row.type;
  }
  return {};
}

// Markup and documents that can run script: HTML, XML and PDF.
std::string_view match_scriptable(std::string_view input) {
  constexpr Leading ws = Leading::whitespace;
  static constexpr std::array<Signature, 19> rows{{
      // "<!DOCTYPE HTML"
      {"\x3C\x21\x44\x4F\x43\x54\x59\x50\x45\x20\x48\x54\x4D\x4C"sv,
       "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv, ws, true, html_type},
      {"\x3C\x48\x54\x4D\x4C"sv, "\xFF\xDF\xDF\xDF\xDF"sv, ws, true, html_type},                  // "<HTML"
      {"\x3C\x48\x45\x41\x44"sv, "\xFF\xDF\xDF\xDF\xDF"sv, ws, true, html_type},                  // "<HEAD"
      {"\x3C\x53\x43\x52\x49\x50\x54"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, ws, true, html_type},  // "<SCRIPT"
      {"\x3C\x49\x46\x52\x41\x4D\x45"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, ws, true, html_type},  // "<IFRAME"
      {"\x3C\x48\x31"sv, "\xFF\xDF\xFF"sv, ws, true, html_type},                                  // "<H1"
      {"\x3C\x44\x49\x56"sv, "\xFF\xDF\xDF\xDF"sv, ws, true, html_type},                          // "<DIV"
      {"\x3C\x46\x4F\x4E\x54"sv, "\xFF\xDF\xDF\xDF\xDF"sv, ws, true, html_type},                  // "<FONT"
      {"\x3C\x54\x41\x42\x4C\x45"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, ws, true, html_type},          // "<TABLE"
      {"\x3C\x41"sv, "\xFF\xDF"sv, ws, true, html_type},                                          // "<A"
      {"\x3C\x53\x54\x59\x4C\x45"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, ws, true, html_type},          // "<STYLE"
      {"\x3C\x54\x49\x54\x4C\x45"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, ws, true, html_type},          // "<TITLE"
      {"\x3C\x42"sv, "\xFF\xDF"sv, ws, true, html_type},                                          // "<B"
      {"\x3C\x42\x4F\x44\x59"sv, "\xFF\xDF\xDF\xDF\xDF"sv, ws, true, html_type},                  // "<BODY"
      {"\x3C\x42\x52"sv, "\xFF\xDF\xDF"sv, ws, true, html_type},                                  // "<BR"
      {"\x3C\x50"sv, "\xFF\xDF"sv, ws, true, html_type},                                          // "<P"
      {"\x3C\x21\x2D\x2D"sv, {}, ws, true, html_type},                                            // "<!--"
      {"\x3C\x3F\x78\x6D\x6C"sv, {}, ws, false, xml_type},                                        // "<?xml"
      {"\x25\x50\x44\x46\x2D"sv, {}, Leading::none, false, "application/pdf"},                    // "%PDF-"
  }};
  static_assert(masks_fit(rows));
  return first_match(input, rows);
}

// PostScript and the byte order marks of Unicode text.
std::string_view match_text_markers(std::string_view input) {
  constexpr Leading none = Leading::none;
  static constexpr std::array<Signature, 4> rows{{
      // "%!PS-Adobe-"
      {"\x25\x21\x50\x53\x2D\x41\x64\x6F\x62\x65\x2D"sv, {}, none, false, "application/postscript"},
      // Every text type is labelled UTF-8; a reader decoding the body still
      // lets a UTF-16 byte-order mark decide over the label.
      {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, none, false, text_type},  // UTF-16BE
      {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, none, false, text_type},  // UTF-16LE
      {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, none, false, text_type},
  }};
  static_assert(masks_fit(rows));
  return first_match(input, rows);
}

std::string_view match_image(std::string_view input) {
  constexpr Leading none = Leading::none;
  static constexpr std::array<Signature, 8> rows{{
      {"\x00\x00\x01\x00"sv, {}, none, false, "image/x-icon"},       // icon
      {"\x00\x00\x02\x00"sv, {}, none, false, "image/x-icon"},       // cursor
      {"\x42\x4D"sv, {}, none, false, "image/bmp"},                  // "BM"
      {"\x47\x49\x46\x38\x37\x61"sv, {}, none, false, "image/gif"},  // "GIF87a"
      {"\x47\x49\x46\x38\x39\x61"sv, {}, none, false, "image/gif"},  // "GIF89a"
      // "RIFF", four bytes of size, "WEBPVP"
      {"\x52\x49\x46\x46\x00\x00\x00\x00\x57\x45\x42\x50\x56\x50"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, none, false, "image/webp"},
      {"\x89\x50\x4E\x47\x0D\x0A\x1A\x0A"sv, {}, none, false, "image/png"},
      {"\xFF\xD8\xFF"sv, {}, none, false, "image/jpeg"},
  }};
  static_assert(masks_fit(rows));
  return first_match(input, rows);
}

std::uint32_t read_u32_be(std::string_view input, std::size_t at) {
  return (std::uint32_t{byte_at(input, at)} << 24) | (std::uint32_t{byte_at(input, at + 1)} << 16) |
         (std::uint32_t{byte_at(input, at + 2)} << 8) | std::uint32_t{byte_at(input, at + 3)};
}

// An ISO base media file opens with an "ftyp" box whose major or one of
// whose compatible brands begins with "mp4".
bool is_mp4(std::string_view input) {
  if (input.size() < 12) return false;
  const std::uint32_t box_size = read_u32_be(input, 0);
  if (input.size() < box_size || box_size % 4 != 0) return false;
  if (input.substr(4, 4) != "ftyp"sv) return false;
  if (input.substr(8, 3) == "mp4"sv) return true;
  // Brands from offset 16 on; the four bytes before are the minor version.
  // The box size and the offsets are multiples of four, so every brand read
  // lies inside the box.
  for (std::size_t at = 16; at < box_size; at += 4) {
    if (input.substr(at, 3) == "mp4"sv) return true;
  }
  return false;
}

// The length of an EBML variable-size integer: one more than the number of
// zero bits before the first set bit of its first byte, at most eight.
std::size_t vint_length(std::string_view input, std::size_t at) {
  const std::size_t available = input.size() - at;
  const unsigned char first = byte_at(input, at);
  unsigned char mask = 0x80;
  std::size_t length = 1;
  while (length < 8 && length < available && (first & mask) == 0) {
    mask >>= 1;
    ++length;
  }
  return length;
}

// "webm" at the offset, after any number of NUL padding bytes.
bool padded_webm_at(std::string_view input, std::size_t at) {
  while (at < input.size() && input[at] == '\0') ++at;
  return input.substr(at, 4) == "webm"sv;
}

// A Matroska EBML header whose DocType element (ID 0x4282), within the
// first 38 bytes, says "webm".
bool is_webm(std::string_view input) {
  if (input.size() < 4 || input.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (std::size_t iter = 4; iter < input.size() && iter < 38; ++iter) {
    if (input.substr(iter, 2) != "\x42\x82"sv) continue;
    iter += 2;
    if (iter >= input.size()) return false;
    iter += vint_length(input, iter);
    if (iter >= input.size() - 4) return false;
    if (padded_webm_at(input, iter)) return true;
  }
  return false;
}

// The fields of an MPEG audio Layer III frame header that fix its length.
struct Mp3Frame {
  unsigned version;  // 0: MPEG-2.5, 2: MPEG-2, 3: MPEG-1
  std::uint32_t bitrate;
  std::uint32_t sample_rate;
  unsigned padding;
};

// Reads the frame header at the offset; false when there is none: no sync
// word, not Layer III, a reserved version, bit rate or sample rate.
bool read_mp3_frame(std::string_view input, std::size_t at, Mp3Frame& frame) {
  if (input.size() < 4 || input.size() - 4 < at) return false;
  const unsigned char b1 = byte_at(input, at + 1);
  const unsigned char b2 = byte_at(input, at + 2);
  if (byte_at(input, at) != 0xFF || (b1 & 0xE0) != 0xE0) return false;
  const unsigned layer_bits = (b1 & 0x06) >> 1;
  if (layer_bits != 1) return false;  // 1 is Layer III; 0 is reserved
  const unsigned version = (b1 & 0x18) >> 3;
  if (version == 1) return false;
  const unsigned bitrate_index = (b2 & 0xF0) >> 4;
  if (bitrate_index == 15) return false;
  const unsigned sample_rate_index = (b2 & 0x0C) >> 2;
  if (sample_rate_index == 3) return false;

  static constexpr std::array<std::uint32_t, 15> mpeg1_rates{0,      32000,  40000,  48000,  56000,
                                                             64000,  80000,  96000,  112000, 128000,
                                                             160000, 192000, 224000, 256000, 320000};
  static constexpr std::array<std::uint32_t, 15> mpeg2_rates{0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                                             64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr std::array<std::uint32_t, 3> sample_rates{44100, 48000, 32000};

  frame.version = version;
  frame.bitrate = version == 3 ? mpeg1_rates[bitrate_index] : mpeg2_rates[bitrate_index];
  frame.sample_rate = sample_rates[sample_rate_index];
  if (version == 2) frame.sample_rate /= 2;
  if (version == 0) frame.sample_rate /= 4;
  frame.padding = (b2 & 0x02) >> 1;
  return true;
}

std::uint32_t mp3_frame_size(const Mp3Frame& frame) {
  // A Layer III frame holds 1152 samples in MPEG-1 and 576 in MPEG-2 and 2.5.
  const std::uint32_t scale = frame.version == 3 ? 144 : 72;
  return frame.bitrate * scale / frame.sample_rate + frame.padding;
}

// A Layer III frame header, and a second one right after that frame.
bool is_mp3_without_id3(std::string_view input) {
  Mp3Frame frame{};
  if (!read_mp3_frame(input, 0, frame)) return false;
  const std::size_t skipped = mp3_frame_size(frame);
  if (skipped < 4 || skipped > input.size()) return false;
  Mp3Frame next{};
  return read_mp3_frame(input, skipped, next);
}

std::string_view match_audio_video(std::string_view input) {
  constexpr Leading none = Leading::none;
  static constexpr std::array<Signature, 6> rows{{
      // "FORM", four bytes of size, "AIFF"
      {"\x46\x4F\x52\x4D\x00\x00\x00\x00\x41\x49\x46\x46"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, none,
       false, "audio/aiff"},
      {"\x49\x44\x33"sv, {}, none, false, "audio/mpeg"},                      // "ID3"
      {"\x4F\x67\x67\x53\x00"sv, {}, none, false, "application/ogg"},         // "OggS" NUL
      {"\x4D\x54\x68\x64\x00\x00\x00\x06"sv, {}, none, false, "audio/midi"},  // "MThd", 6
      // "RIFF", four bytes of size, "AVI "
      {"\x52\x49\x46\x46\x00\x00\x00\x00\x41\x56\x49\x20"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, none,
       false, "video/avi"},
      // "RIFF", four bytes of size, "WAVE"
      {"\x52\x49\x46\x46\x00\x00\x00\x00\x57\x41\x56\x45"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, none,
       false, "audio/wave"},
  }};
  static_assert(masks_fit(rows));
  if (std::string_view type = first_match(input, rows); !type.empty()) return type;
  if (is_mp4(input)) return "video/mp4";
  if (is_webm(input)) return "video/webm";
  if (is_mp3_without_id3(input)) return "audio/mpeg";
  return {};
}

std::string_view match_archive(std::string_view input) {
  constexpr Leading none = Leading::none;
  static constexpr std::array<Signature, 3> rows{{
      {"\x1F\x8B\x08"sv, {}, none, false, "application/x-gzip"},
      {"\x50\x4B\x03\x04"sv, {}, none, false, "application/zip"},                           // "PK" ETX EOT
      {"\x52\x61\x72\x21\x1A\x07\x00"sv, {}, none, false, "application/x-rar-compressed"},  // "Rar!"
  }};
  static_assert(masks_fit(rows));
  return first_match(input, rows);
}

}  // namespace

std::string_view sniff_content_type(std::string_view head) noexcept {
  const std::string_view input = head.substr(0, sniff_length);
  for (auto matcher : {match_scriptable, match_text_markers, match_image, match_audio_video, match_archive}) {
    if (std::string_view type = matcher(input); !type.empty()) return type;
  }
  for (char c : input) {
    if (is_binary_data_byte(static_cast<unsigned char>(c))) return binary_type;
  }
  return text_type;
}

}  // namespace platform
