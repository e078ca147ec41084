#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_request.hpp"
#include "platform/http/response_writer.hpp"
#include "support/capture_fd.hpp"
#include "support/capturing_writer.hpp"
#include "support/raw_client.hpp"

namespace test_support {

// A request as the server would hand it over for an origin-form target:
// the path percent-decoded, the query split off, Host set to host.
platform::Request make_request(std::string method, std::string target, std::string host = "localhost:3000");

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

// The number of file descriptors the process holds, counted in
// /proc/self/fd (the directory's own included).
int open_descriptor_count();

// One response parsed from the wire.
struct ParsedResponse {
  bool complete = false;  // a whole response was read
  std::string status_line;
  int status = 0;
  platform::Headers headers;
  std::string body;  // de-chunked
  bool chunked = false;
  std::string raw;  // the bytes of this response as received
};

// Reads one response from fd, framed by Content-Length, chunked encoding or
// the close; head_request says that no body follows.
ParsedResponse read_response(int fd, bool head_request = false);

// Parses every response in a byte string, as a pipelined client would.
std::vector<ParsedResponse> parse_responses(std::string_view bytes);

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
