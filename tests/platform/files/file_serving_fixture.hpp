/*
 * Puts a real file on disk and runs the serving code on it in-process, capturing the answer for
 * the tests to inspect. A test calls make_file first, which leaves an open descriptor, its stat
 * data and the request path in the fixture; serve then builds a request from these and returns the
 * captured answer. One file can be served many times, and the next make_file replaces it.
 */
#pragma once

// The file-serving fixture and helpers that the file-serving tests share.

#include "platform/files/file_serving.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/capture_fd.hpp"
#include "platform/text/path_clean.hpp"
#include "support/test_support.hpp"

namespace file_serving_test {

using test_support::CapturingWriter;

// Sun, 06 Nov 1994 08:49:37 GMT.
constexpr std::time_t fixed_mtime = 784111777;
// The same instant as fixed_mtime, with neighbours one second either side; change them together.
constexpr const char* fixed_date = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* earlier_date = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* later_date = "Sun, 06 Nov 1994 08:49:38 GMT";
constexpr const char* html_type = "text/html; charset=utf-8";

// All 62 characters differ, so a wrong offset shows in the bytes: offset 10 is "a".
const std::string alnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The explicit length keeps the NUL bytes; without it the string would end after 8 bytes.
const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

using FieldList = std::vector<std::pair<std::string, std::string>>;

// unit repeated and cut to size bytes.
inline std::string repeated(std::string_view unit, std::size_t size) {
  // unit must not be empty, or the loop would never end for a size above 0.
  std::string out;
  out.reserve(size);
  while (out.size() < size) out.append(unit.substr(0, size - out.size()));
  return out;
}

// Two answers that both lack a header compare equal through the fallback.
inline std::string header_or(const CapturingWriter& w, std::string_view name, std::string fallback = "<absent>") {
  const std::string* v = w.headers.get(name);
  return v ? *v : fallback;
}

// A file under a scratch directory, opened for reading, with a chosen mtime.
class FileServing : public ::testing::Test {
 protected:
  ~FileServing() override { close_all(); }

  void make_file(const std::string& name, std::string_view content, std::time_t mtime = fixed_mtime) {
    close_all();
    std::string path = dir_.write(name, content);
    // Set before the fstat below, so that st_ holds the chosen mtime.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(::fstat(fd_, &st_), 0);
    name_ = "/" + name;
  }

  CapturingWriter serve(const std::string& method, const FieldList& fields = {},
                        std::optional<std::string> preset_type = std::nullopt) {
    CapturingWriter w;
    if (preset_type) w.headers.set("Content-Type", *preset_type);
    platform::Request r = test_support::make_request(method, name_);
    // Added one by one, so a name listed twice makes two fields.
    for (const auto& [name, value] : fields) r.headers.add(name, value);
    platform::serve_file_content(w, r, name_, fd_, st_, types_);
    return w;
  }

  void close_all() {
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the same number again.
    fd_ = -1;
  }

  test_support::TempDir dir_;
  platform::MimeTypes types_;
  int fd_ = -1;
  struct stat st_ {};
  std::string name_;
};

// The headers and body every 200 or 206 answer must carry.
inline void expect_consistent_body(const CapturingWriter& w) {
  // Measures the captured body, so it suits GET answers; a HEAD answer announces a length but has
  // no body.
  EXPECT_EQ(header_or(w, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header_or(w, "Content-Length"), std::to_string(w.body.size()));
}

inline void expect_bodiless(const CapturingWriter& w) {
  EXPECT_TRUE(w.body.empty());
  EXPECT_FALSE(w.used_send_file);
  EXPECT_FALSE(w.headers.contains("Content-Type"));
  EXPECT_FALSE(w.headers.contains("Content-Length"));
}

}  // namespace file_serving_test
