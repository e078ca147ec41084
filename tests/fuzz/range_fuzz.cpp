// File content serving under any Range and precondition fields: the status
// is one the rules allow, every 206 carries exactly the bytes of the file
// that its Content-Range fields name (single or multipart), every length
// told is the length sent, no multipart answer is larger than both the file
// and 64 KiB, a 416 tells the size, HEAD gets the same head as GET without a
// body, and a plain request gets the whole file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/files/file_serving.hpp"

namespace {

// Set on the test files as a whole number of seconds, the resolution of HTTP dates, so a date
// field in the fuzz input can equal a file's modification time exactly.
constexpr std::time_t file_time = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// One file in two forms: content is the expected copy in memory that answers are compared with,
// while fd and st are what the serving code is given. Nothing closes fd, so it stays usable for
// the whole run.
struct TestFile {
  std::string name;
  std::string content;
  int fd = -1;
  struct stat st {};
};

// Files of a few sizes, two of them without a known modification time,
// made once in a scratch directory.
const std::vector<TestFile>& files() {
  static const std::vector<TestFile> made = [] {
    char dir[] = "/tmp/range-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) fuzz::fail("cannot make a scratch directory");
    std::vector<TestFile> out;
    const std::array<std::size_t, 6> sizes = {0, 1, 10, 100, 2500, 5000};
    // Each size is made twice: i / 2 picks the size and i % 2 the name, with or without an
    // extension. For example i = 7 gives sizes[3], 100 bytes, named f.txt.
    for (std::size_t i = 0; i < sizes.size() * 2; ++i) {
      TestFile f;
      f.name = std::string(i % 2 ? "f.txt" : "f");
      std::string path = std::string(dir) + "/" + std::to_string(i) + f.name;
      // Neighbouring bytes differ (7, 38, 69, ...) and the pattern repeats only after 256 bytes,
      // so a range that is off by one cannot match by chance.
      for (std::size_t k = 0; k < sizes[i / 2]; ++k) f.content.push_back(static_cast<char>((k * 31 + 7) & 0xff));
      int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (w < 0 || ::write(w, f.content.data(), f.content.size()) != static_cast<ssize_t>(f.content.size())) {
        fuzz::fail("cannot write a test file");
      }
      ::close(w);
      // The second entry is the modification time. Indexes 8 to 11, the files of 2500 and 5000
      // bytes, get 0 there. This has to come before the fstat below, which records the time in st.
      timeval times[2] = {{file_time, 0}, {i >= 8 ? 0 : file_time, 0}};
      ::utimes(path.c_str(), times);
      f.fd = ::open(path.c_str(), O_RDONLY);
      ::fstat(f.fd, &f.st);
      out.push_back(std::move(f));
    }
    std::filesystem::remove_all(dir);  // the open descriptors keep the files
    return out;
  }();
  return made;
}

const platform::MimeTypes& types() {
  static const platform::MimeTypes table;
  return table;
}

// Eighteen digits stay below 10^18, so neither the sum here nor the length arithmetic of the
// callers can overflow. A failure may leave out partly filled, so it counts only after true.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Reads "bytes A-B/SIZE" and checks it against the file.
void check_content_range(std::string_view value, const TestFile& f, std::uint64_t& first, std::uint64_t& length) {
  fuzz::check(value.starts_with("bytes "), "a Content-Range without its unit", value);
  std::string_view range_text = value.substr(6);
  std::size_t dash = range_text.find('-');
  std::size_t slash = range_text.find('/');
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  // The order matters: the positions are proved before substr uses them, and dash < slash keeps
  // slash - dash - 1 from wrapping. "bytes 10-19/100" leaves "10-19/100" with dash 2 and slash 5,
  // giving first 10, last 19, total 100 and length 10.
  fuzz::check(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash &&
                  parse_u64(range_text.substr(0, dash), first) &&
                  parse_u64(range_text.substr(dash + 1, slash - dash - 1), last) &&
                  parse_u64(range_text.substr(slash + 1), total),
              "a malformed Content-Range", value);
  fuzz::check(total == f.content.size(), "a Content-Range with another size", value);
  // No range can pass for an empty file, since last < 0 never holds.
  fuzz::check(first <= last && last < total, "a Content-Range outside the file", value);
  length = last - first + 1;
}

// Walks the body once with pos as a cursor, from the first delimiter to the closing one. For HEAD
// only the type can be checked.
void check_multipart(const fuzz::MemoryWriter& w, const TestFile& f, bool head) {
  const std::string* type = w.sent.get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  fuzz::check(type != nullptr && type->starts_with(prefix), "a multipart answer without its type");
  if (head) return;
  const std::string boundary = type->substr(prefix.size());
  fuzz::check(!boundary.empty(), "an empty boundary");
  std::string_view body = w.body;
  std::string_view delimiter = "--";
  std::size_t pos = 0;
  std::size_t parts = 0;
  std::uint64_t total = 0;
  // Moves pos only past text that matched, so pos never exceeds the body size and substr cannot
  // throw. A body that ends early yields a shorter piece and fails the comparison.
  auto expect = [&](std::string_view text) {
    fuzz::check(body.substr(pos, text.size()) == text, "a multipart body out of shape", body.substr(pos, 200));
    pos += text.size();
  };
  expect(delimiter);
  expect(boundary);
  for (;;) {
    // A boundary has just been read: two dashes close the body, and a line break opens another
    // part.
    if (body.substr(pos, 2) == "--") {
      pos += 2;
      expect("\r\n");
      break;
    }
    expect("\r\n");
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    bool ranged = false;
    for (;;) {
      std::size_t end = body.find("\r\n", pos);
      fuzz::check(end != std::string_view::npos, "a part head that does not end");
      std::string_view line = body.substr(pos, end - pos);
      pos = end + 2;
      // The empty line ends the part head; pos already stands on the first byte of the part's
      // data.
      if (line.empty()) break;
      if (line.starts_with("Content-Range: ")) {
        check_content_range(line.substr(15), f, first, length);
        ranged = true;
      } else {
        fuzz::check(line.starts_with("Content-Type: "), "an unexpected part field", line);
      }
    }
    fuzz::check(ranged, "a part without Content-Range");
    // The part's end comes from its Content-Range and not from a search for the boundary, so file
    // bytes that look like a delimiter do no harm. Equality also proves that the body holds length
    // more bytes.
    fuzz::check(body.substr(pos, length) == std::string_view(f.content).substr(first, length),
                "a part whose bytes are not the file's");
    pos += length;
    total += length;
    ++parts;
    expect("\r\n--");
    expect(boundary);
  }
  fuzz::check(pos == body.size(), "bytes after the closing delimiter");
  fuzz::check(parts >= 2, "a multipart answer with fewer than two parts");
  fuzz::check(total <= f.content.size(), "parts that add up to more than the file");
  // The largest test file has 5000 bytes, so the limit in force here is 65536, which leaves room
  // for the part heads and delimiters.
  fuzz::check(body.size() <= std::max<std::size_t>(f.content.size(), 64 * 1024),
              "a multipart answer larger than both the whole file and 64 KiB");
}

// Checks one answer on its own and returns its status.
void check_answer(const fuzz::MemoryWriter& w, const TestFile& f, bool head) {
  fuzz::check(w.status_calls == 1, "not exactly one status");
  const int s = w.status;
  fuzz::check(s == 200 || s == 206 || s == 304 || s == 412 || s == 416, "a status the rules do not give",
              std::to_string(s));
  if (s == 304 || s == 412) {
    fuzz::check(w.body.empty() && !w.sent.contains("Content-Length"), "a body with 304 or 412");
    return;
  }
  const std::string* length = w.sent.get("Content-Length");
  std::uint64_t told = 0;
  fuzz::check(length != nullptr && parse_u64(*length, told), "an answer without a usable Content-Length");
  // For HEAD the told length is still held against the file or the single range further down.
  if (head) {
    fuzz::check(w.body.empty(), "a body for HEAD");
  } else {
    fuzz::check(told == w.body.size(), "a Content-Length that is not the body's length",
                *length + " vs " + std::to_string(w.body.size()));
  }
  if (s == 416) {
    const std::string* range = w.sent.get("Content-Range");
    fuzz::check(range != nullptr && *range == "bytes */" + std::to_string(f.content.size()),
                "a 416 that does not tell the size");
    return;
  }
  if (s == 200) {
    fuzz::check(told == f.content.size() && (head || w.body == f.content), "a 200 that is not the whole file");
    return;
  }
  if (const std::string* range = w.sent.get("Content-Range")) {
    std::uint64_t first = 0;
    std::uint64_t n = 0;
    check_content_range(*range, f, first, n);
    fuzz::check(told == n, "a single range whose length is not its Content-Length");
    fuzz::check(head || w.body == std::string_view(f.content).substr(first, n), "a range of the wrong bytes");
    return;
  }
  // Left over is a 206 with no Content-Range in its own head: a multipart answer names its ranges
  // inside the parts.
  check_multipart(w, f, head);
}

// The head of an answer as text, with a multipart boundary blanked out.
std::string head_text(const fuzz::MemoryWriter& w) {
  std::string out = std::to_string(w.status);
  for (const auto& field : w.sent) {
    std::string value = field.value;
    // Two answers may carry different boundaries. Only this value is blanked, so Content-Length is
    // still compared.
    if (value.starts_with("multipart/byteranges; boundary=")) value = "multipart";
    out.append("\n").append(field.name).append(": ").append(value);
  }
  return out;
}

constexpr std::array<const char*, 6> field_names = {"Range",         "If-Range",          "If-Match",
                                                    "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  // The first byte picks the file, then each field is one byte for its name and a value up to a
  // newline. Bytes 7, 0 and "bytes=0-9" ask for the first ten bytes of file 7. Empty input reads
  // as 0 and picks the empty file without fields.
  const TestFile& f = files()[in.byte() % files().size()];
  static fuzz::NoBody no_body;
  platform::Request get;
  get.method = "GET";
  get.target = "/" + f.name;
  get.path = get.target;
  get.body = &no_body;
  while (!in.empty()) {
    const char* name = field_names[in.byte() % field_names.size()];
    get.headers.add(name, in.until('\n'));
  }
  // Copied once all fields are in, so the two requests differ in the method alone.
  platform::Request head = get;
  head.method = "HEAD";

  fuzz::MemoryWriter w_get;
  fuzz::MemoryWriter w_head;
  // Both calls and all later inputs share this descriptor, so serving must leave it open.
  platform::serve_file_content(w_get, get, f.name, f.fd, f.st, types());
  platform::serve_file_content(w_head, head, f.name, f.fd, f.st, types());
  check_answer(w_get, f, false);
  check_answer(w_head, f, true);
  fuzz::check(head_text(w_get) == head_text(w_head), "HEAD and GET got different heads",
              head_text(w_get) + "\n--\n" + head_text(w_head));
  // check_answer also accepts 304, 412 and 416, which need a condition or a range; without fields
  // only 200 is right.
  if (get.headers.empty()) fuzz::check(w_get.status == 200, "a plain request not answered whole");
  return 0;
}
