#pragma once

#include <string_view>

#include "platform/http/response_writer.hpp"

namespace platform {

// What an error from opening or reading a file to be served means.
enum class FileFault {
  absent,     // no such file to serve: the request goes on as if there were none
  exhausted,  // the process ran out of descriptors or memory: 503, try again
  failed,     // the file is there but cannot be read: 500
};

// Sorts an errno value: EMFILE, ENFILE and ENOMEM are exhausted, EIO is
// failed, and everything else (ENOENT, ENOTDIR, EACCES and the like) is
// absent.
FileFault classify_file_error(int error) noexcept;

// Answers a file that cannot be served for a reason of the server's own:
// 503 with "Retry-After: 1" when fault is exhausted, else 500, each with a
// short plain-text reason. Writes one time-stamped line to standard error
// that names the file (escaped like the request log), the operation that
// failed ("open", "read") and the system's text for error.
void answer_file_fault(ResponseWriter& w, FileFault fault, std::string_view file, std::string_view operation,
                       int error);

}  // namespace platform
