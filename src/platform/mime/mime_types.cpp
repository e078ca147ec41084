/*
 * Maps file name extensions to media types through one table, filled at construction from a
 * built-in list and then from database files. Keys are lowercase and begin with a dot, a form that
 * both insertion and lookup produce, so case never matters. Insertion never replaces an entry, so
 * the order of sources decides which type wins. Lookups only read the table and give an empty
 * result for an unknown extension.
 */
#include "platform/mime/mime_types.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/text/text.hpp"

namespace platform {

namespace {

// Longer extensions are never looked up, so a lookup needs no heap.
constexpr std::size_t max_extension_length = 32;

using text::to_lower;

std::string lowercase(std::string_view s) {
  std::string out(s);
  text::lower_in_place(out);
  return out;
}

// No newline here, since getline removes it; '\r' counts as blank so that CRLF files don't leave
// it on the last extension.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next blank-separated word of line from pos on, or empty at the end.
std::string_view next_word(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && is_blank(line[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && !is_blank(line[pos])) ++pos;
  // At the end of the line start equals pos, which gives the empty word that ends the caller's
  // loop.
  return line.substr(start, pos - start);
}

// Text types name their character set; a database entry that does not gets
// the encoding the service writes.
std::string with_charset(std::string_view type) {
  std::string result = lowercase(type);
  // The search works on the lowercased copy, so "Charset=" counts too. For example, "text/x-c"
  // becomes "text/x-c; charset=utf-8", while "image/png" stays as it is.
  if (result.starts_with("text/") && result.find("charset=") == std::string::npos) {
    result += "; charset=utf-8";
  }
  return result;
}

}  // namespace

MimeTypes::MimeTypes() : MimeTypes(std::vector<std::string>{}) {}

MimeTypes::MimeTypes(const std::vector<std::string>& files) {
  static constexpr std::pair<std::string_view, std::string_view> built_in[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".apng", "image/apng"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".ico", "image/x-icon"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".wav", "audio/wav"},
      {".flac", "audio/flac"},
      {".opus", "audio/opus"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".ogv", "video/ogg"},
      {".avi", "video/x-msvideo"},
      {".mov", "video/quicktime"},
  };
  // Built-in types go in first, so a database file can add extensions but not change these; among
  // the files, the earlier one wins.
  for (const auto& [extension, type] : built_in) add(extension, type);
  for (const std::string& file : files) load(file);
}

std::vector<std::string> MimeTypes::host_databases() {
  return {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/httpd/conf/mime.types"};
}

// Only the last extension of the last path segment counts: "a.b/c.tar.GZ" gives ".gz", and "a.b/c"
// gives nothing. The result views text held by the table, so it must not outlive this object.
std::string_view MimeTypes::by_name(std::string_view name) const {
  const std::size_t slash = name.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view extension = segment.substr(dot);
  // The limit includes the dot, and this check keeps the copy below inside the buffer.
  if (extension.size() > max_extension_length) return {};

  // Lowercase into a stack buffer; the short key then fits the string's
  // inline storage for every common extension.
  std::array<char, max_extension_length> buffer{};
  for (std::size_t i = 0; i < extension.size(); ++i) buffer[i] = to_lower(extension[i]);
  const auto found = by_extension_.find(std::string(buffer.data(), extension.size()));
  if (found == by_extension_.end()) return {};
  return found->second;
}

void MimeTypes::add(std::string_view extension, std::string_view type) {
  if (extension.empty() || type.empty()) return;
  // Accepts "png" and ".PNG" alike; both become ".png", the form by_name searches for.
  std::string key = extension.front() == '.' ? lowercase(extension) : "." + lowercase(extension);
  // The first source to name an extension keeps it.
  by_extension_.try_emplace(std::move(key), type);
}

void MimeTypes::load(const std::string& file) {
  std::error_code error;
  // With the error_code overload, a missing or unreadable path is skipped without an exception.
  if (!std::filesystem::is_regular_file(file, error)) return;
  std::ifstream in(file);
  if (!in) return;
  // Recorded once the file opens, even if it then adds no entry.
  files_read_.push_back(file);

  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = line;
    if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
      text = text.substr(0, hash);
    }
    std::size_t pos = 0;
    const std::string_view type = next_word(text, pos);
    // Also skips blank and comment-only lines, whose first word is empty.
    if (type.find('/') == std::string_view::npos) continue;
    const std::string full_type = with_charset(type);
    // Continues from the pos left after the type; a type with no extensions adds nothing.
    for (std::string_view extension = next_word(text, pos); !extension.empty(); extension = next_word(text, pos)) {
      add(extension, full_type);
    }
  }
}

}  // namespace platform
