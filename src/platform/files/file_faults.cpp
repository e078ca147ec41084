/*
 * Sorts errno values into faults, and turns a fault into a diagnostic line followed by an error
 * answer. The caller passes fault and errno separately, so the two may disagree.
 */
#include "platform/files/file_faults.hpp"

#include <cerrno>
#include <string>

#include "platform/base/console.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/text/log_escape.hpp"

namespace platform {

FileFault classify_file_error(int error) noexcept {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM: return FileFault::exhausted;
    case EIO: return FileFault::failed;
    // Zero lands here too, so pass only the errno of a failed call.
    default: return FileFault::absent;
  }
}

void answer_file_fault(ResponseWriter& w, FileFault fault, std::string_view file, std::string_view operation,
                       int error) {
  // The file's name comes from the request, so it is escaped before it
  // reaches the diagnostics.
  std::string line = "http: cannot ";
  line.append(operation).append(" ");
  append_log_escaped(line, file);
  line.append(": ").append(sys_error_text(error));
  console::stamped_error(line);

  // An absent fault would get the 500 as well; serve_file_content passes failed instead, for
  // example when a read ends in EISDIR.
  if (fault == FileFault::exhausted) {
    w.header().set("Retry-After", "1");
    write_error(w, "503 service unavailable: the server is out of resources, try again", 503);
  } else {
    write_error(w, "500 internal server error: the file cannot be read", 500);
  }
}

}  // namespace platform
