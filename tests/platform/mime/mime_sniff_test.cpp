/*
 * Checks how sniff_content_type names a content type from the first bytes of a body. Rows of name,
 * input and expected type go through expect_all, while the tests that build many spellings or byte
 * values loop by themselves. Signatures, markup and the MP4, WebM and MP3 structures are tried
 * with matching inputs and with near misses. An input that matches nothing is expected to come out
 * as plain text or, if it holds a binary control byte, as application/octet-stream. That fallback
 * explains why the near misses differ in their expected type.
 */
#include "platform/mime/mime_sniff.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::literals;
using platform::sniff_content_type;

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view text = "text/plain; charset=utf-8";
constexpr std::string_view binary = "application/octet-stream";

// The input is a std::string so that NUL bytes inside it count towards its length.
struct Case {
  std::string name;
  std::string input;
  std::string_view expected;
};

// The trace puts the row's name into a failure message, and EXPECT_EQ lets the remaining rows run
// after a failure.
void expect_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff_content_type(c.input), c.expected);
  }
}

// Four bytes, big-endian.
std::string be32(unsigned value) {
  // The braces make a string of exactly four chars, zeros included: be32(24) is 00 00 00 18 in
  // hex. The casts keep the low eight bits of each shifted value.
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// A stream of two MPEG audio frames: the header, then zeros up to
// frame_size, then the next header and a few zeros.
std::string two_mp3_frames(std::string_view header, std::size_t frame_size) {
  std::string out(header);
  // Puts the second header at offset frame_size exactly. A size below the header's four bytes
  // would cut the header itself; at 4 the two headers stand back to back.
  out.resize(frame_size, '\0');
  out += header;
  out.append(8, '\0');
  return out;
}

TEST(MimeSniff, SignatureTableRows) {
  // Literals holding a NUL need the s suffix, or the string would end at the first NUL. Some are
  // split in two because a hex escape takes in every hex digit after it: \x03 followed directly by
  // the A of AIFF would be read as one escape.
  expect_all({
      {"<?xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"%PDF-", "%PDF-1.7\n%\xE2\xE3\xCF\xD3", "application/pdf"},
      {"%!PS-Adobe-", "%!PS-Adobe-3.0\n", "application/postscript"},
      // NUL bytes would make these binary without the byte-order marks.
      {"UTF-16BE BOM", "\xFE\xFF\x00h\x00i"s, text},
      {"UTF-16LE BOM", "\xFF\xFEh\x00i\x00"s, text},
      {"UTF-8 BOM", "\xEF\xBB\xBFhello", text},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00\x0C\x00"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
      {"webp, any size bytes", "RIFF\x12\x34\x56\x78WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"aiff",
       "FORM\x00\x01\x02\x03"s
       "AIFF"s,
       "audio/aiff"},
      {"mp3 with ID3", "ID3\x04\x00\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\xFF\xFF\xFF\xFF"s
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
  });
}

// The fallback depends on the bytes left over: "GIF88a" is all printable and gives text, while the
// 0x1F that starts the gzip row makes it binary.
TEST(MimeSniff, NearMissesOfSignaturesFallBackToTextOrBinary) {
  expect_all({
      {"gif88a is no gif", "GIF88a", text},
      {"ogg without NUL", "OggS!", text},
      {"midi with another header length", "MThd\x00\x00\x00\x07"s, binary},
      {"RIFF of an unknown form",
       "RIFF\x00\x00\x00\x00"s
       "ABCD"s,
       binary},
      {"webp needs VP", "RIFF\x00\x00\x00\x00WEBPXX"s, binary},
      {"pattern cut short", "%PDF", text},
      {"<?XML is case-sensitive", "<?XML version=\"1.0\"?>", text},
      {"%pdf- is case-sensitive", "%pdf-1.4", text},
      {"UTF-16 BOM needs four bytes", "\xFE\xFF\x00"s, binary},
      {"gzip needs deflate", "\x1F\x8B\x09"s, binary},
      // Fonts are not among the types sniffed for an unknown resource.
      {"woff2 signature", "wOF2abcd", text},
      {"opentype signature", "OTTOabcd", text},
  });
}

// Tries each tag in three spellings, and each spelling with both terminators, with five other
// bytes and with nothing after it.
TEST(MimeSniff, HtmlTagsWithEitherTerminatorInAnyCase) {
  const std::vector<std::string> tags = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (const std::string& tag : tags) {
    std::string lower = tag;
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char. Characters that are not letters stay as they are.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string mixed = tag;
    // Lowers the characters at even offsets, so "<HTML" becomes "<HtMl".
    for (std::size_t i = 0; i < mixed.size(); i += 2) {
      mixed[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[i])));
    }
    for (const std::string& spelling : {tag, lower, mixed}) {
      for (char terminator : {' ', '>'}) {
        const std::string input = spelling + terminator + "x";
        SCOPED_TRACE(input);
        EXPECT_EQ(sniff_content_type(input), html);
      }
      // Any other byte after the name makes it another tag, or none.
      for (char other : {'\t', '\n', '/', 'x', '1'}) {
        // A later '>' must not rescue the tag: "<B/>" is text, as the byte right after the name
        // decides. None of the five bytes turns one listed tag into another, as an R after "<B"
        // would.
        const std::string input = spelling + other + ">";
        SCOPED_TRACE(input);
        EXPECT_EQ(sniff_content_type(input), text);
      }
      // The terminator must be there: a tag at the very end is not enough.
      SCOPED_TRACE(spelling);
      EXPECT_EQ(sniff_content_type(spelling), text);
    }
  }
}

TEST(MimeSniff, HtmlDetailsOfTheTable) {
  expect_all({
      {"doctype in lower case", "<!doctype html>\n<html>", html},
      {"doctype needs its space", "<!DOCTYPEHTML>", text},
      {"the 1 of H1 is exact", "<h1>", html},
      {"<H2 is not listed", "<h2>", text},
      {"<!-- then text", "<!-- comment -->", html},
      {"<!--- is no comment start here", "<!--->", text},
      {"html after text is not sniffed", "hello <html>", text},
  });
}

// Tab, line feed, form feed, carriage return and space may precede markup; the other signatures
// must start at offset 0. A shifted PDF header is plain text, but a shifted PNG is binary because
// its 0x1A remains.
TEST(MimeSniff, LeadingWhitespaceOnlyBeforeMarkup) {
  expect_all({
      {"each whitespace byte before html", "\t\n\x0C\r <html>", html},
      {"whitespace before xml", "\n\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"vertical tab is no whitespace", "\x0B<html>", binary},
      {"space before pdf", " %PDF-1.7", text},
      {"space before gif", " GIF89a", text},
      {"space before postscript", " %!PS-Adobe-3.0", text},
      {"newline before png", "\n\x89PNG\r\n\x1A\n"s, binary},
      {"newline before UTF-8 BOM", "\n\xEF\xBB\xBFx"s, text},
      {"only whitespace", " \t\r\n", text},
  });
}

// The window covers offsets 0 to 511, and what lies beyond it must not change the result.
TEST(MimeSniff, LooksAtTheFirst512BytesOnly) {
  ASSERT_EQ(platform::sniff_length, 512u);
  std::string late_binary(600, 'a');
  late_binary += '\0';
  std::string binary_at_511(511, 'a');
  binary_at_511 += '\x01';
  std::string binary_at_512 = binary_at_511;
  // Clears the control byte at offset 511, so the one appended next, at offset 512, is the only
  // one in the string.
  binary_at_512[511] = 'a';
  binary_at_512 += '\x01';
  // A tag that ends exactly at byte 512, and one whose terminator is at 513.
  const std::string tag_fits = std::string(506, ' ') + "<html>";
  // 507 spaces and six characters make 513, which leaves the '>' at offset 512, outside the
  // window. The sniffer then sees "<html" without a terminator.
  const std::string tag_cut = std::string(507, ' ') + "<html>";
  expect_all({
      {"binary byte at offset 600", late_binary, text},
      {"binary byte at offset 511", binary_at_511, binary},
      {"binary byte at offset 512", binary_at_512, text},
      {"tag within the window", tag_fits, html},
      {"tag cut by the window", tag_cut, text},
  });
}

// Tests both sides of each change between text and binary, such as 0x08 and 0x09, or 0x1A, 0x1B
// and 0x1C. Escape, 0x1B, counts as text among binary neighbours.
TEST(MimeSniff, TextAndBinaryByteBoundaries) {
  struct Byte {
    unsigned char value;
    bool is_binary;
  };
  const std::vector<Byte> bytes = {
      {0x00, true},  {0x08, true},  {0x09, false}, {0x0A, false}, {0x0B, true},  {0x0C, false},
      {0x0D, false}, {0x0E, true},  {0x1A, true},  {0x1B, false}, {0x1C, true},  {0x1F, true},
      {0x20, false}, {0x7F, false}, {0x80, false}, {0xC3, false}, {0xFF, false},
  };
  for (const Byte& b : bytes) {
    // Letters around the byte keep it from starting a signature or a byte-order mark, so its own
    // class decides.
    std::string input = "ab";
    input += static_cast<char>(b.value);
    input += "cd";
    SCOPED_TRACE(static_cast<int>(b.value));
    EXPECT_EQ(sniff_content_type(input), b.is_binary ? binary : text);
  }
}

// JSON gets no type of its own here, and an empty body is text since it holds no binary byte.
// Coloured output stays text because 0x1B is not a binary byte.
TEST(MimeSniff, ServiceBodiesAreText) {
  expect_all({
      {"empty", "", text},
      {"empty list", "null", text},
      {"container list", R"([{"image":"x","name":"y"}])", text},
      {"container id line", "4f1e3b7c9a2d5e8f0b1c4d7e9f2a3b5c6d8e0f1a2b3c4d5e6f708192a3b4c5d6\n", text},
      {"utf-8 text", "gr\xC3\xBC\xC3\x9F dich\n", text},
      {"text with escape sequences", "\x1B[31mred\x1B[0m\n", text},
  });
}

// The box starts with its size and "ftyp"; the major brand is at offset 8, the minor version at 12
// and the compatible brands from 16 on, four bytes each. The rejected rows come out binary because
// of the NULs in their size field.
TEST(MimeSniff, Mp4ByItsFileTypeBox) {
  const std::string major_mp4 = be32(24) + "ftypmp42" + be32(0) + "isommp41";
  // The box is 4 + 8 + 4 + 8 = 24 bytes long, and "mp41" is the second compatible brand, at offset
  // 20.
  const std::string compatible_mp4 = be32(24) + "ftypisom" + be32(512) + "iso2mp41";
  const std::string no_mp4_brand = be32(24) + "ftypisom" + be32(512) + "iso2avc1";
  // The brand list stops at the box size: "mp41" lies just past a box of 20.
  const std::string brand_past_box = be32(20) + "ftypisom" + be32(512) + "iso2mp41";
  // The major brand would match, but a size of 22 rules the box out regardless.
  const std::string size_not_multiple_of_4 = be32(22) + "ftypmp42" + be32(0) + "isommp41";
  // Claims 28 bytes where the input has 24, so even a matching major brand does not count.
  const std::string box_longer_than_input = be32(28) + "ftypmp42" + be32(0) + "isommp41";
  // The minor version is no brand, even when it reads "mp4".
  const std::string minor_version_mp4 = be32(20) + "ftypisom" + "mp41" + "iso2";
  expect_all({
      {"major brand mp42", major_mp4, "video/mp4"},
      {"compatible brand mp41", compatible_mp4, "video/mp4"},
      {"no mp4 brand", no_mp4_brand, binary},
      {"brand past the box", brand_past_box, binary},
      {"size not a multiple of 4", size_not_multiple_of_4, binary},
      {"box longer than input", box_longer_than_input, binary},
      {"minor version", minor_version_mp4, binary},
      {"too short", be32(8) + "ftyp", binary},
  });
}

TEST(MimeSniff, WebmByItsDocType) {
  const std::string ebml = "\x1A\x45\xDF\xA3"s;
  // EBMLVersion 1, then DocType with a one-byte size (0x84: 4).
  const std::string header = ebml + "\x9F\x42\x86\x81\x01"s;
  // Supplies bytes after the DocType value; the row without it, where "webm" ends the input, is
  // expected to be binary.
  const std::string tail = "\x42\x87\x81\x04"s;  // DocTypeVersion 4
  // The leading bits of a size give its own length: 0x84 is one byte meaning 4, and 0x40 0x04 is
  // two bytes meaning 4 as well. In the padded row 0x86 means 6, two NULs and the four letters. In
  // the last row DocType starts at offset 4 + 40 = 44, past the limit.
  expect_all({
      {"doctype webm", header + "\x42\x82\x84webm"s + tail, "video/webm"},
      {"two-byte size", header + "\x42\x82\x40\x04webm"s + tail, "video/webm"},
      {"padded with NULs", header + "\x42\x82\x86\x00\x00webm"s + tail, "video/webm"},
      {"doctype matroska", header + "\x42\x82\x88matroska"s + tail, binary},
      {"webm at the very end", header + "\x42\x82\x84webm"s, binary},
      {"no EBML magic", "\x1A\x45\xDF\xA4\x42\x82\x84webm"s + tail, binary},
      {"doctype past byte 38", ebml + std::string(40, '\x01') + "\x42\x82\x84webm"s + tail, binary},
  });
}

// One frame header is not enough: a second must stand where the first one's computed length ends.
// The lengths are rounded down, so 417.96 gives 417.
TEST(MimeSniff, Mp3WithoutId3ByTwoFrames) {
  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz: 144 * 128000 / 44100 = 417 bytes.
  const std::string mpeg1 = "\xFF\xFB\x90\x00"s;
  // The same with the padding bit set: 418 bytes.
  const std::string mpeg1_padded = "\xFF\xFB\x92\x00"s;
  // MPEG-2 Layer III, 64 kbit/s, 22.05 kHz: 72 * 64000 / 22050 = 208 bytes.
  const std::string mpeg2 = "\xFF\xF3\x80\x64"s;
  // MPEG-2.5 Layer III, 32 kbit/s, 11.025 kHz: 72 * 32000 / 11025 = 208 bytes.
  const std::string mpeg25 = "\xFF\xE3\x40\x00"s;
  // Three bytes past the 417 that this header calls for, so no header is found at the expected
  // place.
  std::string second_frame_late = two_mp3_frames(mpeg1, 420);
  // The layer and reserved rows keep the second header at 417, leaving the altered header field as
  // the reason for rejection. A free-format header states no bit rate from which to compute a
  // length.
  expect_all({
      {"mpeg-1", two_mp3_frames(mpeg1, 417), "audio/mpeg"},
      {"mpeg-1 padded", two_mp3_frames(mpeg1_padded, 418), "audio/mpeg"},
      {"mpeg-2", two_mp3_frames(mpeg2, 208), "audio/mpeg"},
      {"mpeg-2.5", two_mp3_frames(mpeg25, 208), "audio/mpeg"},
      {"second frame misplaced", second_frame_late, binary},
      {"one frame only", mpeg1 + std::string(500, '\0'), binary},
      {"layer II", two_mp3_frames("\xFF\xFD\x90\x00"s, 417), binary},
      {"reserved bit rate", two_mp3_frames("\xFF\xFB\xF0\x00"s, 417), binary},
      {"reserved sample rate", two_mp3_frames("\xFF\xFB\x9C\x00"s, 417), binary},
      {"free-format bit rate", two_mp3_frames("\xFF\xFB\x00\x00"s, 4), binary},
  });
}

// The NULs in the first two rows would give binary if the control bytes were looked at before the
// signatures.
TEST(MimeSniff, SignaturesComeBeforeTheBinaryCheck) {
  expect_all({
      {"html followed by NULs", "<p>\x00\x00"s, html},
      {"pdf with binary bytes", "%PDF-1.7\n\x00\x01"s, "application/pdf"},
      // A byte-order mark is no whitespace: the markup after it is not seen.
      {"html after a UTF-8 BOM", "\xEF\xBB\xBF<html>", text},
  });
}

}  // namespace
