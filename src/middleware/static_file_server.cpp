#include "middleware/static_file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/base/unique_fd.hpp"
#include "platform/fiber/ready_wait.hpp"
#include "platform/files/file_faults.hpp"
#include "platform/files/file_serving.hpp"
#include "platform/files/kept_files.hpp"
#include "platform/text/path_clean.hpp"

namespace middleware {

namespace {

// An open file: one of the kept files, or one opened for this request and
// closed when it goes out of scope.
class OpenFile {
 public:
  OpenFile() = default;
  ~OpenFile() { release(); }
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
    return read_metadata();
  }

  // Uses a kept file and reads its metadata as it is now.
  bool use(std::shared_ptr<const platform::KeptFile> kept) {
    kept_ = std::move(kept);
    return read_metadata();
  }

  // Hands the file opened for this request to kept, when it keeps it.
  void offer(platform::KeptFiles& kept, std::string_view name, std::uint64_t mark) {
    if (kept_ != nullptr || !is_regular()) return;
    auto taken = kept.keep(name, fd_, mark);
    if (taken == nullptr) return;
    // The descriptor now counts among the kept files, not the request's.
    platform::hold_descriptor(false);
    kept_ = std::move(taken);
  }

  int fd() const noexcept { return kept_ != nullptr ? kept_->fd() : fd_.get(); }
  const struct stat& stat() const noexcept { return stat_; }
  bool is_directory() const noexcept { return S_ISDIR(stat_.st_mode); }
  bool is_regular() const noexcept { return S_ISREG(stat_.st_mode); }
  int error() const noexcept { return error_; }
  std::string_view operation() const noexcept { return operation_; }

 private:
  bool read_metadata() {
    if (::fstat(fd(), &stat_) == 0) return true;
    error_ = errno;
    operation_ = "stat";
    return false;
  }

  void release() noexcept {
    kept_.reset();
    if (fd_.get() < 0) return;
    fd_.reset();
    platform::hold_descriptor(false);
  }

  std::shared_ptr<const platform::KeptFile> kept_;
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

// What the file layer remembers of root between requests.
struct RootMemory {
  platform::AbsentNames& absent;
  platform::KeptFiles& kept;
};

// Opens the file under root that name names. False when it cannot be
// served: then answered is true when the reason was the server's own (no
// descriptor or memory left, an I/O error) and the request has been
// answered, false when the request is to go on as if there were no file.
bool open_or_answer(OpenFile& file, const FileOpener& opener, const std::string& root, std::string_view name,
                    const RootMemory& memory, ResponseRecorder& w, bool& answered) {
  const std::string path = file_path(root, name);
  answered = false;
  platform::AbsentNames& absent = memory.absent;
  // A name remembered as missing directly in root, and every path below
  // it, needs no open at all; a file kept open directly in root needs no
  // open either.
  const std::string_view first = first_name(root, path);
  const bool direct = !first.empty() && first.size() + 1 == path.size() - root.size();
  if (!first.empty() && absent.is_absent(first)) return false;
  std::shared_ptr<const platform::KeptFile> kept = direct ? memory.kept.find(first) : nullptr;
  // Both memories follow one watch, so one mark serves both; it is taken
  // after the look for a kept file, which may have started a generation.
  const std::uint64_t mark = absent.mark();
  if (kept != nullptr) {
    if (file.use(std::move(kept))) return true;
  } else if (file.open(opener, path)) {
    if (direct) file.offer(memory.kept, first, mark);
    return true;
  }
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
// request is to go on. Every file it opens for the request alone is closed
// when it returns, so none stays open while the later layers run.
bool answer_from_files(const std::string& root, const std::string& index_file, const platform::MimeTypes& types,
                       const FileOpener& opener, const RootMemory& memory, ResponseRecorder& w,
                       const platform::Request& r) {
  bool answered = false;
  OpenFile file;
  if (!open_or_answer(file, opener, root, r.path, memory, w, answered)) return answered;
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
  if (!open_or_answer(index, opener, root, index_name, memory, w, answered)) return answered;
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
      watch_(std::make_shared<platform::RootWatch>(root_)),
      absent_(std::make_unique<platform::AbsentNames>(watch_)),
      kept_(std::make_unique<platform::KeptFiles>(watch_)) {}

void StaticFileServer::Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const {
  const bool answerable = r.method == "GET" || r.method == "HEAD";
  if (!answerable || !answer_from_files(root_, index_, types_, opener_, {*absent_, *kept_}, w, r)) next(w, r);
}

}  // namespace middleware
