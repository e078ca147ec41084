#include "middleware/static_file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/file_serving.hpp"
#include "platform/path_clean.hpp"

namespace middleware {

namespace {

// An open file that is closed when it goes out of scope.
class OpenFile {
 public:
  OpenFile() = default;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Opens root joined with the cleaned name and reads its metadata; false
  // when either fails. Opening does not wait, so a FIFO cannot hold the
  // thread; the caller serves only what stat shows to be a regular file.
  bool open(const std::string& root, std::string_view name) {
    std::string path = root;
    path.append(platform::clean_path(std::string("/").append(name)));
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    return fd_ >= 0 && ::fstat(fd_, &stat_) == 0;
  }

  int fd() const noexcept { return fd_; }
  const struct stat& stat() const noexcept { return stat_; }
  bool is_directory() const noexcept { return S_ISDIR(stat_.st_mode); }
  bool is_regular() const noexcept { return S_ISREG(stat_.st_mode); }

 private:
  int fd_ = -1;
  struct stat stat_ {};
};

// Answers r from the files under root when one matches; false when the
// request is to go on. Every file it opens is closed when it returns, so
// none stays open while the later layers run.
bool answer_from_files(const std::string& root, const std::string& index_file,
                       const platform::MimeTypes& types, ResponseRecorder& w,
                       const platform::Request& r) {
  OpenFile file;
  if (!file.open(root, r.path)) return false;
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
  if (!index.open(root, index_name) || !index.is_regular()) return false;
  platform::serve_file_content(w, r, index_name, index.fd(), index.stat(), types);
  return true;
}

}  // namespace

StaticFileServer::StaticFileServer(std::string root, std::string index, platform::MimeTypes types)
    : root_(std::move(root)), index_(std::move(index)), types_(std::move(types)) {}

void StaticFileServer::Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const {
  const bool answerable = r.method == "GET" || r.method == "HEAD";
  if (!answerable || !answer_from_files(root_, index_, types_, w, r)) next(w, r);
}

}  // namespace middleware
