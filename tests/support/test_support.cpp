/*
 * Builds requests without a server, parses HTTP/1 responses, and sets up scratch directories and
 * environment variables that are undone on destruction. Both response readers hand a Source,
 * backed by a socket or a string, to parse_one(), which takes the status line, then the headers,
 * then a body framed by what those said. Each step that runs out of input returns early with
 * complete still false and the parts read so far kept.
 */
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "platform/text/text.hpp"

namespace test_support {

namespace fs = std::filesystem;

namespace {

using platform::text::hex_value;

// Turns "%41" into 4 * 16 + 1 = 65, "A". A percent sign without two hex digits after it, as in
// "%zz" or a final "%4", is copied unchanged, and so is "+".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Keeps no state, so one static instance can serve every request and outlive them.
class EmptyBody final : public platform::BodyReader {
 public:
  std::size_t read(char*, std::size_t) override { return 0; }
};

}  // namespace

platform::Request make_request(std::string method, std::string target, std::string host) {
  static EmptyBody empty_body;
  platform::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.has_query = q != std::string::npos;
  // For "/a%20b?x=%31" the path becomes "/a b" while the query stays "x=%31". Without a "?" q is
  // npos and substr takes the whole target.
  r.path = percent_decode(std::string_view(target).substr(0, q));
  if (r.has_query) r.query = target.substr(q + 1);
  r.host = host;
  r.headers.set("Host", host);
  r.remote_address = "127.0.0.1:40000";
  r.body = &empty_body;
  return r;
}

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / ("ca-test-" + std::to_string(rd()));
    std::error_code ec;
    // False also when the name is already taken, so the next attempt draws another number and an
    // existing directory is never adopted.
    if (fs::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch directory");
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view relative, std::string_view content) const {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p.string();
}

int open_descriptor_count() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++count;
    ::closedir(d);
  }
  return count;
}

std::string TempDir::mkdir(std::string_view relative) const {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p);
  return p.string();
}

namespace {

// Reads bytes one at a time from fd, or from a string, behind one interface.
struct Source {
  int fd = -1;
  std::string_view data;
  std::size_t pos = 0;
  std::string* raw = nullptr;

  bool get(char& c) {
    if (fd >= 0) {
      // One byte per receive is slow but never reads past the line, so what follows stays in the
      // socket for exact() or the next read_response() on it.
      if (::recv(fd, &c, 1, 0) != 1) return false;
    } else {
      if (pos >= data.size()) return false;
      c = data[pos++];
    }
    raw->push_back(c);
    return true;
  }
  bool line(std::string& out) {
    out.clear();
    char c;
    while (get(c)) {
      if (c == '\n') {
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return true;
      }
      out.push_back(c);
    }
    return false;
  }
  // Appends what it got even when the input ends early; the result tells whether all n bytes came.
  bool exact(std::size_t n, std::string& out) {
    if (fd >= 0) {
      std::string buf(n, '\0');
      std::size_t got = 0;
      while (got < n) {
        ssize_t k = ::recv(fd, buf.data() + got, n - got, 0);
        if (k <= 0) break;
        got += static_cast<std::size_t>(k);
      }
      buf.resize(got);
      out.append(buf);
      raw->append(buf);
      return got == n;
    }
    std::size_t k = std::min(n, data.size() - pos);
    out.append(data.substr(pos, k));
    raw->append(data.substr(pos, k));
    pos += k;
    return k == n;
  }
  void rest(std::string& out) {
    if (fd >= 0) {
      char buf[65536];
      for (;;) {
        ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k <= 0) break;
        out.append(buf, static_cast<std::size_t>(k));
        raw->append(buf, static_cast<std::size_t>(k));
      }
    } else {
      out.append(data.substr(pos));
      raw->append(data.substr(pos));
      pos = data.size();
    }
  }
};

ParsedResponse parse_one(Source& src, bool head_request) {
  ParsedResponse r;
  // Must be set before the first read, since each Source method appends to raw, and anew for each
  // response.
  src.raw = &r.raw;
  std::string line;
  if (!src.line(r.status_line)) return r;
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12; atoi stops at the space and
  // gives 200.
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
  for (;;) {
    if (!src.line(line)) return r;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) return r;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.add(line.substr(0, colon), value);
  }
  bool no_body = head_request || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (no_body) {
    r.complete = true;
    return r;
  }
  const std::string* te = r.headers.get("Transfer-Encoding");
  const std::string* cl = r.headers.get("Content-Length");
  // Chunked framing is tested first, so it wins over a Content-Length sent along with it.
  if (te && *te == "chunked") {
    r.chunked = true;
    for (;;) {
      if (!src.line(line)) return r;
      // Sizes are hexadecimal: "1a" means 26 bytes. Parsing stops at the first other character, so
      // a chunk extension after ";" is ignored.
      std::size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        if (!src.line(line)) return r;  // trailer end
        break;
      }
      if (!src.exact(size, r.body)) return r;
      // Takes the line break that follows the chunk's data, which is not part of the body.
      if (!src.line(line)) return r;
    }
    r.complete = true;
  } else if (cl) {
    r.complete = src.exact(std::stoull(*cl), r.body);
  } else {
    // With no length given the body runs to the end of input; from a string, that includes
    // anything after this response.
    src.rest(r.body);
    r.complete = true;
  }
  return r;
}

}  // namespace

ParsedResponse read_response(int fd, bool head_request) {
  Source src;
  src.fd = fd;
  return parse_one(src, head_request);
}

std::vector<ParsedResponse> parse_responses(std::string_view bytes) {
  Source src;
  src.data = bytes;
  std::vector<ParsedResponse> out;
  while (src.pos < bytes.size()) {
    // Parsed as answers to requests other than HEAD, so a Content-Length is taken to have its body
    // behind it.
    out.push_back(parse_one(src, false));
    // An incomplete response is kept as the last element; where the next would start is unknown.
    if (!out.back().complete) break;
  }
  return out;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    // Tells a variable that was set but empty from one that was unset, which the destructor has to
    // remove again.
    had_ = true;
    old_ = old;
  }
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string fake_path() {
  std::string fake = env_or("FAKE_BIN", std::string(SOURCE_TESTS_DIR) + "/fake");
  return fake + ":" + env_or("PATH", "/usr/bin:/bin");
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as set and does not give the fallback.
  return v ? std::string(v) : fallback;
}

}  // namespace test_support
