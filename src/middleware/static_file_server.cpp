#include "middleware/static_file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/base/unique_fd.hpp"
#include "platform/fiber/ready_wait.hpp"
#include "platform/files/file_faults.hpp"
#include "platform/files/file_serving.hpp"
#include "platform/text/path_clean.hpp"

namespace middleware {

namespace {

// An open file that is closed when it goes out of scope.
class OpenFile {
 public:
  OpenFile() = default;
  ~OpenFile() {
    if (fd_.get() < 0) return;
    fd_.reset();
    platform::hold_descriptor(false);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Opens path with opener and reads its metadata; on failure keeps the
  // errno value and the step that failed.
  bool open(const FileOpener& opener, const std::string& path) {
    fd_.reset(opener(path));
    // Out of descriptors, an idle connection is shed for one try more.
    if (fd_.get() < 0 && (errno == EMFILE || errno == ENFILE) && platform::shed_for_descriptor()) {
      fd_.reset(opener(path));
    }
    if (fd_.get() >= 0) platform::hold_descriptor(true);
    if (fd_.get() < 0) {
      error_ = errno;
      operation_ = "open";
      return false;
    }
    if (::fstat(fd_.get(), &stat_) != 0) {
      error_ = errno;
      operation_ = "stat";
      return false;
    }
    return true;
  }

  int fd() const noexcept { return fd_.get(); }
  const struct stat& stat() const noexcept { return stat_; }
  bool is_directory() const noexcept { return S_ISDIR(stat_.st_mode); }
  bool is_regular() const noexcept { return S_ISREG(stat_.st_mode); }
  int error() const noexcept { return error_; }
  std::string_view operation() const noexcept { return operation_; }

 private:
  platform::UniqueFd fd_;
  struct stat stat_ {};
  int error_ = 0;
  std::string_view operation_;
};

// The file under root that a request path names: cleaned, so that ".."
// never leaves root.
std::string file_path(const std::string& root, std::string_view name) {
  return root + platform::clean_path(std::string("/").append(name));
}

// The first component of path (from file_path) below root, or empty for
// root itself.
std::string_view first_name(const std::string& root, std::string_view path) {
  const std::string_view below = path.substr(root.size());
  if (below.size() < 2) return {};
  const std::size_t end = below.find('/', 1);
  return end == std::string_view::npos ? below.substr(1) : below.substr(1, end - 1);
}

// Opens the file under root that name names. False when it cannot be
// served: then answered is true when the reason was the server's own (no
// descriptor or memory left, an I/O error) and the request has been
// answered, false when the request is to go on as if there were no file.
bool open_or_answer(OpenFile& file, const FileOpener& opener, const std::string& root, std::string_view name,
                    platform::AbsentNames& absent, ResponseRecorder& w, bool& answered) {
  const std::string path = file_path(root, name);
  answered = false;
  // A name remembered as missing directly in root, and every path below
  // it, needs no open at all.
  const std::string_view first = first_name(root, path);
  if (!first.empty() && absent.is_absent(first)) return false;
  const std::uint64_t mark = absent.mark();
  if (file.open(opener, path)) return true;
  if (!first.empty() && file.operation() == "open" && file.error() == ENOENT) absent.remember(first, mark);
  platform::FileFault fault = platform::classify_file_error(file.error());
  // Out of descriptors, open cannot tell whether the file is there at all;
  // stat needs no descriptor and can. A name that names nothing goes on to
  // the routes, as it would with descriptors to spare.
  struct stat st {};
  if (fault == platform::FileFault::exhausted && ::stat(path.c_str(), &st) != 0 &&
      platform::classify_file_error(errno) == platform::FileFault::absent) {
    fault = platform::FileFault::absent;
  }
  answered = fault != platform::FileFault::absent;
  if (answered) platform::answer_file_fault(w, fault, path, file.operation(), file.error());
  return false;
}

// Answers r from the files under root when one matches; false when the
// request is to go on. Every file it opens is closed when it returns, so
// none stays open while the later layers run.
bool answer_from_files(const std::string& root, const std::string& index_file, const platform::MimeTypes& types,
                       const FileOpener& opener, platform::AbsentNames& absent, ResponseRecorder& w,
                       const platform::Request& r) {
  bool answered = false;
  OpenFile file;
  if (!open_or_answer(file, opener, root, r.path, absent, w, answered)) return answered;
  if (file.is_regular()) {
    platform::serve_file_content(w, r, r.path, file.fd(), file.stat(), types);
    return true;
  }
  if (!file.is_directory()) return false;

  // A directory named without its final slash is redirected to that form,
  // so that relative links in its index resolve below it. Escaping the whole
  // path keeps a decoded blank, "?" or control byte from breaking the field.
  if (r.path.empty() || r.path.back() != '/') {
    std::string location = platform::clean_path(r.path + "/");
    if (location.back() != '/') location.push_back('/');
    platform::redirect_found(w, r, platform::escape_path(location));
    return true;
  }

  const std::string index_name = platform::clean_path(r.path + "/" + index_file);
  OpenFile index;
  if (!open_or_answer(index, opener, root, index_name, absent, w, answered)) return answered;
  if (!index.is_regular()) return false;
  platform::serve_file_content(w, r, index_name, index.fd(), index.stat(), types);
  return true;
}

}  // namespace

int open_for_reading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

StaticFileServer::StaticFileServer(std::string root, std::string index, platform::MimeTypes types, FileOpener opener)
    : root_(std::move(root)),
      index_(std::move(index)),
      types_(std::move(types)),
      opener_(std::move(opener)),
      absent_(std::make_unique<platform::AbsentNames>(root_)) {}

void StaticFileServer::Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const {
  const bool answerable = r.method == "GET" || r.method == "HEAD";
  if (!answerable || !answer_from_files(root_, index_, types_, opener_, *absent_, w, r)) next(w, r);
}

}  // namespace middleware
