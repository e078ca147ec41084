#pragma once

#include <functional>
#include <memory>
#include <string>

#include "middleware/chain.hpp"
#include "platform/files/absent_names.hpp"
#include "platform/files/kept_files.hpp"
#include "platform/files/root_watch.hpp"
#include "platform/mime/mime_types.hpp"

namespace middleware {

// Opens a file for reading: a descriptor, or -1 with errno set.
using FileOpener = std::function<int(const std::string& path)>;

// Opens path read-only and close-on-exec, without waiting (so that a FIFO
// cannot hold the thread; only regular files are served).
int open_for_reading(const std::string& path);

// Answers GET and HEAD from files under root (relative to the working
// directory, resolved at every request), with index as a directory's index
// file; passes every other request on, and so every request for which no
// file can be opened for a reason of the file's own (no such file, not a
// directory, permission denied). A file that exists but cannot be opened
// because the process ran out of descriptors or memory gets 503 with
// Retry-After, one that fails with an I/O error 500; both leave one line on
// standard error. The files are opened with opener, for which tests give
// one that fails. A name directly in root that was found missing is
// remembered while root is watched (platform::AbsentNames), and a request
// for it, or for a path below it, goes on without opening anything; a
// regular file directly in root stays open while root is unchanged
// (platform::KeptFiles), and is served again without an open.
class StaticFileServer final : public Layer {
 public:
  StaticFileServer(std::string root, std::string index, platform::MimeTypes types,
                   FileOpener opener = open_for_reading);
  void Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const override;

 private:
  std::string root_;
  std::string index_;
  platform::MimeTypes types_;
  FileOpener opener_;
  std::shared_ptr<platform::RootWatch> watch_;
  std::unique_ptr<platform::AbsentNames> absent_;
  std::unique_ptr<platform::KeptFiles> kept_;
};

}  // namespace middleware
