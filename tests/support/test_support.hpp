#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_request.hpp"
#include "platform/http/response_writer.hpp"
#include "support/capturing_writer.hpp"

namespace test_support {

// A request as the server would hand it over for an origin-form target:
// the path percent-decoded, the query split off, Host set to host.
platform::Request make_request(std::string method, std::string target,
                               std::string host = "localhost:3000");

// A scratch directory removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory, making its parent directories.
  std::string write(std::string_view relative, std::string_view content) const;
  std::string mkdir(std::string_view relative) const;

 private:
  std::string path_;
};

// A raw TCP client on 127.0.0.1 for tests where the bytes matter.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void send(std::string_view bytes) const;
  void shutdown_write() const;
  // Everything until the peer closes.
  std::string read_all() const;
  // Exactly n bytes, or fewer if the peer closes.
  std::string read_exact(std::size_t n) const;
  void close();

 private:
  int fd_ = -1;
};

// One response parsed from the wire.
struct ParsedResponse {
  bool complete = false;     // a whole response was read
  std::string status_line;
  int status = 0;
  platform::Headers headers;
  std::string body;          // de-chunked
  bool chunked = false;
  std::string raw;           // the bytes of this response as received
};

// Reads one response from fd, framed by Content-Length, chunked encoding or
// the close; head_request says that no body follows.
ParsedResponse read_response(int fd, bool head_request = false);

// Parses every response in a byte string, as a pipelined client would.
std::vector<ParsedResponse> parse_responses(std::string_view bytes);

// Sends what the process writes to fd (1 or 2) to a file until text() is
// called or the object dies, so a test can read its console lines.
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  // Restores fd and returns everything written meanwhile.
  std::string text();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
  bool done_ = false;
  std::string text_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// PATH with the fake docker's directory first.
std::string fake_path();

// An environment variable read, or fallback when unset.
std::string env_or(const char* name, std::string fallback);

}  // namespace test_support
