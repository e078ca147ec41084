// The content sniffer: any bytes give one of the types the sniffing rules
// can give, only the first 512 bytes count, and the text-or-binary decision
// agrees with the bytes: plain text holds no binary data byte (unless a byte
// order mark said text), and the binary default is given only when one is
// there.
#include <set>

#include "fuzz/fuzz_support.hpp"
#include "platform/mime/mime_sniff.hpp"

namespace {

bool is_binary_data_byte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool has_binary_byte(std::string_view s) {
  for (char c : s) {
    if (is_binary_data_byte(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool starts_with_bom(std::string_view s) {
  return s.starts_with("\xFE\xFF") || s.starts_with("\xFF\xFE") || s.starts_with("\xEF\xBB\xBF");
}

const std::set<std::string_view>& known_types() {
  static const std::set<std::string_view> types = {
      "text/html; charset=utf-8",
      "text/xml; charset=utf-8",
      "text/plain; charset=utf-8",
      "application/octet-stream",
      "application/pdf",
      "application/postscript",
      "image/x-icon",
      "image/bmp",
      "image/gif",
      "image/webp",
      "image/png",
      "image/jpeg",
      "audio/aiff",
      "audio/mpeg",
      "application/ogg",
      "audio/midi",
      "video/avi",
      "audio/wave",
      "video/mp4",
      "video/webm",
      "application/x-gzip",
      "application/zip",
      "application/x-rar-compressed",
  };
  return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string_view type = platform::sniff_content_type(bytes);
  fuzz::check(known_types().count(type) == 1, "a type the rules never give", type);

  std::string_view head = bytes.substr(0, platform::sniff_length);
  fuzz::check(platform::sniff_content_type(head) == type, "bytes past the first 512 changed the type");
  // The same bytes in a buffer of their own (no reads past the end go unseen
  // by the address checker).
  std::string copy(head);
  fuzz::check(platform::sniff_content_type(copy) == type, "the type depends on where the bytes lie");

  if (type == "text/plain; charset=utf-8" && !starts_with_bom(head)) {
    fuzz::check(!has_binary_byte(head), "binary data sniffed as plain text");
  }
  if (type == "application/octet-stream") {
    fuzz::check(has_binary_byte(head), "text without a binary byte sniffed as binary");
  }
  return 0;
}
