#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

// Media types by file extension: the usual types of the web compiled in, plus
// what the machine's own MIME type files add. Made once at start-up and only
// read after that.
class MimeTypes {
 public:
  // The built-in list alone.
  MimeTypes();
  // The built-in list, then every database file of files that exists and
  // names an extension the list lacks. text/* types without a charset get
  // "; charset=utf-8".
  explicit MimeTypes(const std::vector<std::string>& files);

  // The host databases read by the service at start-up.
  static std::vector<std::string> host_databases();

  // The type for a file name by its extension (".html" and ".HTML" alike);
  // empty when the extension is unknown or there is none.
  std::string_view by_name(std::string_view name) const;

  // The database files that were read.
  const std::vector<std::string>& files_read() const noexcept { return files_read_; }

 private:
  void add(std::string_view extension, std::string_view type);
  void load(const std::string& file);

  std::unordered_map<std::string, std::string> by_extension_;
  std::vector<std::string> files_read_;
};

}  // namespace platform
