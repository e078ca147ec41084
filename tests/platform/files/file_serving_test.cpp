/*
 * Checks how a file is answered over HTTP: conditional headers, single and multipart ranges, HEAD,
 * content type and a failed read, and also the short 302 redirect. The fixture writes a scratch
 * file with a chosen mtime and keeps its descriptor and stat data, so a test calls make_file first
 * and then serve, which runs serve_file_content on a new request and returns a writer with the
 * status, headers and body. Multipart answers go through boundary_of and then parse_multipart,
 * which turns the body back into parts to compare. The redirect tests need no file and call
 * redirect_found directly.
 */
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

#include "middleware/stdout_capture.hpp"
#include "platform/text/path_clean.hpp"
#include "support/test_support.hpp"

namespace {

using test_support::CapturingWriter;

// Sun, 06 Nov 1994 08:49:37 GMT.
constexpr std::time_t fixed_mtime = 784111777;
// The three dates lie one second apart around fixed_mtime, the smallest step an HTTP date can
// show, so a comparison that is off by one changes a result.
constexpr const char* fixed_date = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* earlier_date = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* later_date = "Sun, 06 Nov 1994 08:49:38 GMT";
constexpr const char* html_type = "text/html; charset=utf-8";

// 62 distinct characters, so within one copy a byte tells its own offset: digits at 0-9, lower
// case at 10-35, upper case at 36-61. A slice taken from the wrong place cannot match by accident.
const std::string alnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The length 16 is given because the bytes hold NULs; without it the string would end after the
// first eight.
const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

using FieldList = std::vector<std::pair<std::string, std::string>>;

// unit repeated and cut to size bytes.
std::string repeated(std::string_view unit, std::size_t size) {
  // The last copy is cut short: for a 62-character unit and size 100 the second round appends 100
  // - 62 = 38. The unit must not be empty, or out would not grow and the loop would not end.
  std::string out;
  out.reserve(size);
  while (out.size() < size) out.append(unit.substr(0, size - out.size()));
  return out;
}

// The default fallback is neither a number nor a real header value, so a missing header fails a
// comparison and shows up in the message. Callers that may expect absence pass an empty string
// instead.
std::string header_or(const CapturingWriter& w, std::string_view name, std::string fallback = "<absent>") {
  const std::string* v = w.headers.get(name);
  return v ? *v : fallback;
}

// A file under a scratch directory, opened for reading, with a chosen mtime.
class FileServing : public ::testing::Test {
 protected:
  // The destructor body runs before the members are destroyed, so the descriptor is closed before
  // dir_ goes away.
  ~FileServing() override { close_all(); }

  // May be called several times in one test; the latest file is the one serve sends. It has to
  // return void, because the ASSERT macros leave a function by a plain return.
  void make_file(const std::string& name, std::string_view content, std::time_t mtime = fixed_mtime) {
    close_all();
    std::string path = dir_.write(name, content);
    // Set after the write, which would otherwise leave the current time, and before fstat, which
    // copies the mtime into st_. Zero nanoseconds keep the time on a whole second, as HTTP dates
    // are.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(::fstat(fd_, &st_), 0);
    name_ = "/" + name;
  }

  // Sends one request for the current file, so make_file must have run before. A preset type is
  // put on the writer first, as if a caller had chosen it before the file is served.
  CapturingWriter serve(const std::string& method, const FieldList& fields = {},
                        std::optional<std::string> preset_type = std::nullopt) {
    CapturingWriter w;
    if (preset_type) w.headers.set("Content-Type", *preset_type);
    platform::Request r = test_support::make_request(method, name_);
    // Uses add so that a name given twice stays two fields, which the case with a second
    // If-None-Match field needs.
    for (const auto& [name, value] : fields) r.headers.add(name, value);
    platform::serve_file_content(w, r, name_, fd_, st_, types_);
    return w;
  }

  // The reset to -1 lets make_file and the destructor both call it freely: a number closed twice
  // could by then belong to another open file.
  void close_all() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  test_support::TempDir dir_;
  platform::MimeTypes types_;
  int fd_ = -1;
  // Read from fd_ and not from the path, so after make_file both describe the same open file.
  struct stat st_ {};
  std::string name_;
};

// The headers and body every 200 or 206 answer must carry.
void expect_consistent_body(const CapturingWriter& w) {
  EXPECT_EQ(header_or(w, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header_or(w, "Content-Length"), std::to_string(w.body.size()));
}

// For 304 and 412 answers, which must carry neither a body nor the headers that describe one.
void expect_bodiless(const CapturingWriter& w) {
  EXPECT_TRUE(w.body.empty());
  EXPECT_FALSE(w.used_send_file);
  EXPECT_FALSE(w.headers.contains("Content-Type"));
  EXPECT_FALSE(w.headers.contains("Content-Length"));
}

// The plain case that the other tests vary. It also pins down that no ETag is sent, which is why
// the entity tags in later tables match nothing.
TEST_F(FileServing, WholeFileWithLastModified) {
  make_file("page.html", alnum);
  CapturingWriter w = serve("GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, alnum);
  EXPECT_TRUE(w.used_send_file);
  EXPECT_EQ(header_or(w, "Content-Type"), html_type);
  EXPECT_EQ(header_or(w, "Last-Modified"), fixed_date);
  EXPECT_FALSE(w.headers.contains("Content-Range"));
  EXPECT_FALSE(w.headers.contains("ETag"));
  expect_consistent_body(w);
}

// An mtime of 0 counts as unknown: the file is still served whole, but without a date, and the
// date conditions in the next tables are ignored for it.
TEST_F(FileServing, NoLastModifiedAtTheEpoch) {
  make_file("page.html", alnum, 0);
  CapturingWriter w = serve("GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.headers.contains("Last-Modified"));
  EXPECT_EQ(w.body, alnum);
}

TEST_F(FileServing, EmptyFile) {
  make_file("empty", "");
  CapturingWriter w = serve("GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(header_or(w, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header_or(w, "Content-Length"), "0");
  EXPECT_TRUE(w.body.empty());

  // An empty file has no byte 0, so even the open range 0- cannot be satisfied, and the size
  // reported is 0.
  CapturingWriter ranged = serve("GET", {{"Range", "bytes=0-"}});
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(header_or(ranged, "Content-Range"), "bytes */0");
}

// The rows pin the order of evaluation: If-Match first, If-Unmodified-Since when there is no
// If-Match, then If-None-Match, and If-Modified-Since when there is no If-None-Match. A matching
// If-None-Match gives 304 for GET and HEAD but 412 for POST.
TEST_F(FileServing, Preconditions) {
  struct Case {
    const char* label;
    std::string method;
    FieldList fields;
    int status;
    std::time_t mtime = fixed_mtime;
  };
  // A quoted tag equals nothing here, so it makes If-Match fail with 412 and lets If-None-Match
  // pass with 200. A bare star matches, also as a member of a list or in a second field, but a
  // star between the quotes is just part of a tag. An unreadable date is ignored and does not fail
  // the request.
  const std::vector<Case> cases = {
      {"no conditions", "GET", {}, 200},
      {"If-Match star", "GET", {{"If-Match", "*"}}, 200},
      {"If-Match star in a list", "GET", {{"If-Match", "\"a\", *"}}, 200},
      {"If-Match entity tag", "GET", {{"If-Match", "\"abc\""}}, 412},
      {"If-Match star inside a quoted tag", "GET", {{"If-Match", "\"a, *, b\""}}, 412},
      {"If-Match weak tag", "HEAD", {{"If-Match", "W/\"abc\""}}, 412},
      {"If-Match fails before If-None-Match", "GET", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, 412},
      {"If-Match fails before If-Modified-Since", "GET",
       {{"If-Match", "\"x\""}, {"If-Modified-Since", later_date}}, 412},
      {"If-Match star skips If-Unmodified-Since", "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", earlier_date}}, 200},
      {"If-Unmodified-Since equal", "GET", {{"If-Unmodified-Since", fixed_date}}, 200},
      {"If-Unmodified-Since later", "GET", {{"If-Unmodified-Since", later_date}}, 200},
      {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", earlier_date}}, 412},
      {"If-Unmodified-Since earlier, POST", "POST", {{"If-Unmodified-Since", earlier_date}}, 412},
      {"If-Unmodified-Since invalid", "GET", {{"If-Unmodified-Since", "yesterday"}}, 200},
      {"If-Unmodified-Since at unknown mtime", "GET", {{"If-Unmodified-Since", earlier_date}}, 200, 0},
      {"If-Unmodified-Since fails before If-None-Match", "GET",
       {{"If-Unmodified-Since", earlier_date}, {"If-None-Match", "*"}}, 412},
      {"If-None-Match star GET", "GET", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match star HEAD", "HEAD", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match star POST", "POST", {{"If-None-Match", "*"}}, 412},
      {"If-None-Match star in a list", "GET", {{"If-None-Match", "\"a\" , *"}}, 304},
      {"If-None-Match star in a second field", "GET",
       {{"If-None-Match", "\"a\""}, {"If-None-Match", "*"}}, 304},
      {"If-None-Match entity tag", "GET", {{"If-None-Match", "\"abc\""}}, 200},
      {"If-None-Match suppresses If-Modified-Since", "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", fixed_date}}, 200},
      {"If-Modified-Since equal", "GET", {{"If-Modified-Since", fixed_date}}, 304},
      {"If-Modified-Since equal, HEAD", "HEAD", {{"If-Modified-Since", fixed_date}}, 304},
      {"If-Modified-Since later", "GET", {{"If-Modified-Since", later_date}}, 304},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", earlier_date}}, 200},
      {"If-Modified-Since RFC 850 form", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 304},
      {"If-Modified-Since asctime form", "GET", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, 304},
      {"If-Modified-Since invalid", "GET", {{"If-Modified-Since", "06 Nov 1994"}}, 200},
      {"If-Modified-Since on POST", "POST", {{"If-Modified-Since", fixed_date}}, 200},
      {"If-Modified-Since at unknown mtime", "GET", {{"If-Modified-Since", later_date}}, 200, 0},
      {"If-Unmodified-Since passes, then If-Modified-Since", "GET",
       {{"If-Unmodified-Since", fixed_date}, {"If-Modified-Since", fixed_date}}, 304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Written anew for each row, because the mtime is part of the case.
    make_file("page.html", alnum, c.mtime);
    CapturingWriter w = serve(c.method, c.fields);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body, c.method == "HEAD" ? "" : alnum);
      expect_consistent_body(w);
    } else {
      expect_bodiless(w);
      if (c.mtime != 0) {
        EXPECT_EQ(header_or(w, "Last-Modified"), fixed_date);
      }
    }
  }
}

// The type is on the writer before the 304 is decided, so the answer has to remove it and not
// merely refrain from setting one.
TEST_F(FileServing, NotModifiedDropsAPresetContentType) {
  make_file("page.html", alnum);
  CapturingWriter w = serve("GET", {{"If-None-Match", "*"}}, "application/x-preset");
  EXPECT_EQ(w.status, 304);
  expect_bodiless(w);
}

TEST_F(FileServing, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // empty: no Content-Range
    std::string body;
  };
  const std::string size = "/62";
  const std::string unsatisfiable = "requested range not satisfiable\n";
  // A last position too large for 64 bits is cut to 61 like 1000 is. As a first position,
  // 18446744073709551616 is 2 to the 64th; wrapped to 0 it would select the whole file, so 416
  // shows that the overflow is noticed. Empty list members are skipped, but one malformed member
  // spoils the field: 0-1,x gives 416 although 0-1 alone would do.
  const std::vector<Case> cases = {
      {"bytes=0-0", 206, "bytes 0-0" + size, "0"},
      {"bytes=10-19", 206, "bytes 10-19" + size, alnum.substr(10, 10)},
      {"bytes=-5", 206, "bytes 57-61" + size, alnum.substr(57)},
      {"bytes=60-", 206, "bytes 60-61" + size, alnum.substr(60)},
      {"bytes=50-1000", 206, "bytes 50-61" + size, alnum.substr(50)},
      {"bytes=0-99999999999999999999999", 206, "bytes 0-61" + size, alnum},
      {"bytes=-1000", 206, "bytes 0-61" + size, alnum},
      {"BYTES=1-2", 206, "bytes 1-2" + size, "12"},
      {"bytes= 3-4 ,, ", 206, "bytes 3-4" + size, "34"},
      {"bytes=,5-6", 206, "bytes 5-6" + size, "56"},
      {"bytes=100-200, 7-8", 206, "bytes 7-8" + size, "78"},
      {"bytes=62-", 416, "bytes */62", unsatisfiable},
      {"bytes=100-200", 416, "bytes */62", unsatisfiable},
      {"bytes=18446744073709551616-", 416, "bytes */62", unsatisfiable},
      {"bytes=-0", 416, "bytes */62", unsatisfiable},
      {"bytes=5-1", 416, "bytes */62", unsatisfiable},
      {"bytes=a-b", 416, "bytes */62", unsatisfiable},
      {"bytes=--1", 416, "bytes */62", unsatisfiable},
      {"bytes=1-2-3", 416, "bytes */62", unsatisfiable},
      {"bytes=0 -1", 416, "bytes */62", unsatisfiable},
      {"bytes=0-1,x", 416, "bytes */62", unsatisfiable},
      {"bytes=", 416, "bytes */62", unsatisfiable},
      {"bytes= , ", 416, "bytes */62", unsatisfiable},
      {"bytes", 416, "bytes */62", unsatisfiable},
      {"items=0-1", 200, "", alnum},
      {"bytes=0-40,20-61", 200, "", alnum},
      {"bytes=-40,-40", 200, "", alnum},
  };
  make_file("page.html", alnum);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    CapturingWriter w = serve("GET", {{"Range", c.range}});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(header_or(w, "Content-Range", ""), c.content_range);
    EXPECT_EQ(w.body, c.body);
    // Holds for the 416 text too, whose length must be that of the message and not of the file.
    EXPECT_EQ(header_or(w, "Content-Length"), std::to_string(w.body.size()));
    if (c.status == 416) {
      EXPECT_EQ(header_or(w, "Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(header_or(w, "Content-Type"), html_type);
      EXPECT_EQ(header_or(w, "Accept-Ranges"), "bytes");
    }
  }
}

// The field is valid and would give one byte on a GET, so the full body shows that the method
// decides.
TEST_F(FileServing, RangeIgnoredForOtherMethods) {
  make_file("page.html", alnum);
  CapturingWriter w = serve("POST", {{"Range", "bytes=0-0"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, alnum);
}

// A value that does not match turns the range off and yields the whole file with 200, not an
// error. The date may come in the RFC 850 form, since the time it names is compared and not its
// spelling.
TEST_F(FileServing, IfRange) {
  struct Case {
    const char* if_range;
    int status;
    std::time_t mtime = fixed_mtime;
  };
  const std::vector<Case> cases = {
      {fixed_date, 206},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 206},
      {earlier_date, 200},
      {later_date, 200},
      {"\"abc\"", 200},
      {"W/\"abc\"", 200},
      {"not a date", 200},
      {fixed_date, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.if_range) + " at mtime " + std::to_string(c.mtime));
    make_file("page.html", alnum, c.mtime);
    CapturingWriter w = serve("GET", {{"Range", "bytes=2-3"}, {"If-Range", c.if_range}});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.status == 206 ? "23" : alnum);
  }
}

// One part as parse_multipart read it. A header missing from the part leaves its string empty, so
// a later comparison fails on it.
struct Part {
  std::string content_type;
  std::string content_range;
  std::string bytes;
};

// Splits a multipart/byteranges body at its boundary, taking each part's
// length from its Content-Range. Fails the test on any framing error.
std::vector<Part> parse_multipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t pos = 0;
  // Consumes text at pos, or records a failure and leaves pos where it was. It holds pos by
  // reference, so each successful call moves the whole parse forward.
  auto expect = [&](std::string_view text) {
    if (body.compare(pos, text.size(), text) != 0) {
      ADD_FAILURE() << "expected \"" << text << "\" at offset " << pos;
      return false;
    }
    pos += text.size();
    return true;
  };
  if (!expect(delimiter)) return parts;
  // After a delimiter, CRLF starts another part and two dashes end the body. The dashes are
  // handled at the bottom of the loop, so here CRLF is the one valid continuation.
  while (expect("\r\n")) {
    Part part;
    for (;;) {
      std::size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) {
        ADD_FAILURE() << "unterminated part header";
        return parts;
      }
      std::string line = body.substr(pos, eol - pos);
      pos = eol + 2;
      // The empty line ends the part's headers and leaves pos on the first content byte.
      if (line.empty()) break;
      std::size_t colon = line.find(": ");
      if (colon == std::string::npos) {
        ADD_FAILURE() << "bad part header line " << line;
        return parts;
      }
      std::string name = line.substr(0, colon);
      if (platform::iequals(name, "Content-Type")) part.content_type = line.substr(colon + 2);
      if (platform::iequals(name, "Content-Range")) part.content_range = line.substr(colon + 2);
    }
    unsigned long long first = 0;
    unsigned long long last = 0;
    // Rejecting last < first matters because the length below is an unsigned subtraction and would
    // wrap.
    if (std::sscanf(part.content_range.c_str(), "bytes %llu-%llu/", &first, &last) != 2 || last < first) {
      ADD_FAILURE() << "bad Content-Range " << part.content_range;
      return parts;
    }
    // Both ends are inclusive, hence the + 1: 997-999 is three bytes. Taking the content by count
    // means that file bytes resembling a delimiter cannot split a part.
    part.bytes = body.substr(pos, last - first + 1);
    pos += last - first + 1;
    parts.push_back(std::move(part));
    if (!expect("\r\n" + delimiter)) return parts;
    // Looks ahead without expect, because finding no dashes is normal and means that another part
    // follows.
    if (body.compare(pos, 2, "--") == 0) {
      pos += 2;
      expect("\r\n");
      EXPECT_EQ(pos, body.size()) << "bytes after the closing delimiter";
      return parts;
    }
  }
  return parts;
}

// rfind with start 0 can match at the front alone, which makes it a prefix test. What follows is
// taken as the boundary without unquoting; any other type records a failure and returns an empty
// string.
std::string boundary_of(const CapturingWriter& w) {
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string type = header_or(w, "Content-Type");
  if (type.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << "not a multipart type: " << type;
    return {};
  }
  return type.substr(prefix.size());
}

// Parts must come in the order asked for, each with its own Content-Type and Content-Range, while
// the answer's own headers carry no Content-Range.
TEST_F(FileServing, Multipart) {
  struct Expected {
    std::string content_range;
    std::string bytes;
  };
  struct Case {
    std::string range;
    std::vector<Expected> parts;
  };
  // A file large enough that the part headers do not make the answer larger
  // than the file.
  const std::string content = repeated(alnum, 1000);
  // In the last row -3 becomes 997-999, from 1000 - 3, and 2000-3000 lies past the end and drops
  // out, so four ranges give three parts.
  const std::vector<Case> cases = {
      {"bytes=0-1,990-",
       {{"bytes 0-1/1000", "01"}, {"bytes 990-999/1000", content.substr(990)}}},
      // Overlapping ranges are kept as given, not merged.
      {"bytes=0-5,3-8", {{"bytes 0-5/1000", "012345"}, {"bytes 3-8/1000", "345678"}}},
      {"bytes=-3, 0-0 ,2000-3000,10-12",
       {{"bytes 997-999/1000", content.substr(997)}, {"bytes 0-0/1000", "0"}, {"bytes 10-12/1000", "abc"}}},
  };
  make_file("page.html", content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    CapturingWriter w = serve("GET", {{"Range", c.range}});
    EXPECT_EQ(w.status, 206);
    EXPECT_FALSE(w.headers.contains("Content-Range"));
    expect_consistent_body(w);
    std::string boundary = boundary_of(w);
    EXPECT_GE(boundary.size(), 30u);
    // Letters and digits need no quotes in the header, which boundary_of relies on. The cast is
    // needed because isalnum is undefined for negative char values.
    for (char ch : boundary) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << boundary;
    std::vector<Part> parts = parse_multipart(w.body, boundary);
    ASSERT_EQ(parts.size(), c.parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(parts[i].content_type, html_type);
      EXPECT_EQ(parts[i].content_range, c.parts[i].content_range);
      EXPECT_EQ(parts[i].bytes, c.parts[i].bytes);
    }

    CapturingWriter head = serve("HEAD", {{"Range", c.range}});
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(header_or(head, "Content-Length"), header_or(w, "Content-Length"));
    // The boundary differs between answers while Content-Length agrees, so its length must stay
    // fixed; otherwise HEAD would announce another size than GET sends.
    EXPECT_NE(boundary_of(head), boundary);
    EXPECT_TRUE(head.body.empty());
  }
}

TEST_F(FileServing, MultipartOfManyParts) {
  constexpr std::size_t count = 10000;
  // Ten thousand parts take about a megabyte of part headers.
  const std::string content = repeated(alnum, 2000000);
  std::string range = "bytes=";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) range += ',';
    // The ranges run backwards, from 9999-9999 down to 0-0, so an answer that sorted or merged
    // them would fail the checks below.
    std::size_t first = count - 1 - i;
    range += std::to_string(first) + "-" + std::to_string(first);
  }
  make_file("data.html", content);
  CapturingWriter w = serve("GET", {{"Range", range}});
  ASSERT_EQ(w.status, 206);
  expect_consistent_body(w);
  std::vector<Part> parts = parse_multipart(w.body, boundary_of(w));
  ASSERT_EQ(parts.size(), count);
  // Looks at eleven parts spread over the answer. For i = 997, first is 9999 - 997 = 9002, and the
  // byte there is 'c', as 9002 % 62 = 12.
  for (std::size_t i = 0; i < count; i += 997) {
    std::size_t first = count - 1 - i;
    EXPECT_EQ(parts[i].content_range, "bytes " + std::to_string(first) + "-" + std::to_string(first) + "/" +
                                          std::to_string(content.size()));
    EXPECT_EQ(parts[i].bytes, content.substr(first, 1));
  }
}

// A Range whose multipart answer, part headers included, would be larger
// than both the file itself and the 64 KiB allowance gets the whole file: a
// short field cannot multiply the bytes sent. Ranges adding up to more than
// the file get it whole at any size.
TEST_F(FileServing, MultipartLargerThanTheFileIsSentWhole) {
  struct Case {
    std::string label;
    std::size_t file_size;
    std::string range;
    int status;
    std::size_t parts;  // of a 206
  };
  // Builds a field that repeats one range: times("0-0", 3) gives bytes=0-0,0-0,0-0.
  auto times = [](std::string_view unit, std::size_t count) {
    std::string out = "bytes=";
    for (std::size_t i = 0; i < count; ++i) out.append(i == 0 ? "" : ",").append(unit);
    return out;
  };
  // Two limits are at work. By bytes asked for, the halves of 2 KiB make 1024 + 1024 = 2048 and
  // pass, while one byte more makes 2049 and brings the whole file. By size of the body, a
  // thousand 0-0 ranges ask for no more than the 1000 bytes of the file, but with over 65 bytes
  // per part they pass 65,536, whereas 400 of them stay within it.
  const std::vector<Case> cases = {
      {"one-byte ranges that fit", 1 << 20, times("0-0", 1000), 206, 1000},
      {"100,000 ranges 0-0 of 1 MiB", 1 << 20, times("0-0", 100000), 200, 0},
      {"50,000 ranges -1 of 1 MiB", 1 << 20, times("-1", 50000), 200, 0},
      {"two halves of 2 KiB", 2048, "bytes=0-1023,1024-2047", 206, 2},
      {"two quarters of 2 KiB", 2048, "bytes=0-511,1536-2047", 206, 2},
      {"two halves and a byte of 2 KiB", 2048, "bytes=0-1023,1024-2047,0-0", 200, 0},
      {"a byte each of 1000 bytes, past 64 KiB of parts", 1000, times("0-0", 1000), 200, 0},
      {"a byte each of 400 bytes, within 64 KiB of parts", 400, times("0-0", 400), 206, 400},
      {"ranges of 200 KiB whose parts pass the file", 200 << 10, times("0-0", 2000), 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string content = repeated(alnum, c.file_size);
    make_file("data.bin", content);
    CapturingWriter get = serve("GET", {{"Range", c.range}});
    CapturingWriter head = serve("HEAD", {{"Range", c.range}});
    EXPECT_EQ(get.status, c.status);
    EXPECT_EQ(head.status, c.status);
    expect_consistent_body(get);
    // For the 1000-byte file the bound is 65,536, for the 1 MiB file it is the file's own size.
    EXPECT_LE(get.body.size(), std::max<std::size_t>(content.size(), 64 * 1024));
    if (c.status == 200) {
      // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of up to a megabyte.
      EXPECT_TRUE(get.body == content);
      EXPECT_FALSE(get.headers.contains("Content-Range"));
      EXPECT_EQ(header_or(head, "Content-Length"), std::to_string(content.size()));
    } else {
      EXPECT_EQ(parse_multipart(get.body, boundary_of(get)).size(), c.parts);
      EXPECT_EQ(header_or(head, "Content-Length"), header_or(get, "Content-Length"));
    }
  }
}

// A few ranges of a small file get their multipart answer although the part
// headers make it larger than the file; ranges adding up to more than the
// file still get it whole.
TEST_F(FileServing, MultipartOfASmallFile) {
  struct Case {
    std::string range;
    int status;
    std::vector<std::string> parts;  // the bytes of each part of a 206
  };
  const std::string content = repeated(alnum, 20);
  // The 20 bytes are 0-9 and a-j, so -1 selects j. The ranges 5- and 0-4 ask for 15 + 5 = 20
  // bytes, exactly the file, and are kept; 0-9 and 9-19 ask for 10 + 11 = 21.
  const std::vector<Case> cases = {
      {"bytes=0-0,2-3", 206, {"0", "23"}},
      {"bytes=-1,0-0", 206, {"j", "0"}},
      {"bytes=5-,0-4", 206, {content.substr(5), "01234"}},
      {"bytes=0-0,0-0,0-0", 206, {"0", "0", "0"}},
      {"bytes=0-9,10-19", 206, {"0123456789", "abcdefghij"}},
      // One byte more than the file: the whole file.
      {"bytes=0-9,9-19", 200, {}},
      {"bytes=-20,0-0", 200, {}},
      // A range wholly past the end drops out; the one left is a single range.
      {"bytes=0-0,30-40", 206, {"0"}},
  };
  make_file("small.txt", content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    CapturingWriter w = serve("GET", {{"Range", c.range}});
    CapturingWriter head = serve("HEAD", {{"Range", c.range}});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(header_or(head, "Content-Length"), header_or(w, "Content-Length"));
    expect_consistent_body(w);
    if (c.status == 200) {
      EXPECT_EQ(w.body, content);
    } else if (c.parts.size() == 1) {
      // One remaining range is sent as bare bytes without a boundary, so it must not go through
      // parse_multipart.
      EXPECT_EQ(w.body, c.parts.front());
    } else {
      EXPECT_GT(w.body.size(), content.size());
      std::vector<Part> parts = parse_multipart(w.body, boundary_of(w));
      ASSERT_EQ(parts.size(), c.parts.size());
      for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i].bytes, c.parts[i]) << i;
    }
  }
}

// The limit is the larger of the file's size and the allowance, exactly: a
// multipart body of that many bytes goes out, one of a byte more does not.
TEST_F(FileServing, MultipartUpToTheLimitIsKept) {
  // Above the allowance the file's size is the limit. The body's length
  // depends only on the ranges, the type and the number of digits of the
  // size, so a first answer tells it for every five-digit size.
  const std::string range = "bytes=0-39999,40000-79999";
  // 99999 is the largest five-digit size. The length measured here holds for the next two files as
  // long as they keep five digits, which the upper ASSERT below makes sure of.
  make_file("data.bin", repeated(alnum, 99999));
  CapturingWriter probe = serve("GET", {{"Range", range}});
  ASSERT_EQ(probe.status, 206);
  const std::size_t length = probe.body.size();
  // Past 64 KiB the file's size is the larger limit, so it is what decides the two answers that
  // follow.
  ASSERT_GT(length, 64u * 1024);
  ASSERT_LE(length, 99999u);

  // The file is now exactly as long as its multipart answer. Both ranges still lie inside it,
  // since that answer holds their 80,000 bytes plus the part headers.
  make_file("data.bin", repeated(alnum, length));
  CapturingWriter equal = serve("GET", {{"Range", range}});
  EXPECT_EQ(equal.status, 206);
  EXPECT_EQ(equal.body.size(), length);

  // One byte less leaves the multipart body unchanged but puts it one over the limit.
  make_file("data.bin", repeated(alnum, length - 1));
  CapturingWriter larger = serve("GET", {{"Range", range}});
  EXPECT_EQ(larger.status, 200);
  EXPECT_EQ(larger.body.size(), length - 1);
}

TEST_F(FileServing, MultipartUpToTheAllowanceIsKept) {
  // Below the allowance the limit is 64 KiB. Parts of the one-byte range
  // 1000-1000 of a 9000-byte file all cost the same, so two probes tell the
  // cost of a part and of the rest; the last range then grows by the bytes
  // that bring the body to the limit exactly.
  constexpr std::size_t allowance = 64 * 1024;
  make_file("data.bin", repeated(alnum, 9000));
  // Gives ones one-byte ranges and a last one of 1 + extra bytes: ranges(1, 2) is
  // bytes=1000-1000,1000-1002.
  auto ranges = [](std::size_t ones, std::size_t extra) {
    std::string out = "bytes=";
    for (std::size_t i = 0; i < ones; ++i) out += "1000-1000,";
    return out + "1000-" + std::to_string(1000 + extra);
  };
  CapturingWriter two = serve("GET", {{"Range", ranges(1, 0)}});
  CapturingWriter three = serve("GET", {{"Range", ranges(2, 0)}});
  ASSERT_EQ(two.status, 206);
  ASSERT_EQ(three.status, 206);
  // The two answers differ by one part, so the difference is its cost, and a body of n one-byte
  // parts takes rest + n * part bytes.
  const std::size_t part = three.body.size() - two.body.size();
  const std::size_t rest = two.body.size() - 2 * part;
  // The division counts the parts that fit, the - 1 sets one aside for the last range, and extra
  // is the remainder. If part were 100 and rest 40, 65496 / 100 = 654 would give ones = 653 and
  // extra = 65496 - 65400 = 96.
  const std::size_t ones = (allowance - rest) / part - 1;
  const std::size_t extra = allowance - rest - (ones + 1) * part;
  // The last position must keep four digits; a fifth would lengthen that part's Content-Range and
  // the computed size would be off.
  ASSERT_LT(1000 + extra, 10000u);

  CapturingWriter equal = serve("GET", {{"Range", ranges(ones, extra)}});
  EXPECT_EQ(equal.status, 206);
  EXPECT_EQ(equal.body.size(), allowance);
  EXPECT_EQ(parse_multipart(equal.body, boundary_of(equal)).size(), ones + 1);

  // At 65,537 bytes the body would exceed both the allowance and the 9000-byte file.
  CapturingWriter larger = serve("GET", {{"Range", ranges(ones, extra + 1)}});
  EXPECT_EQ(larger.status, 200);
  EXPECT_EQ(larger.body.size(), 9000u);
}

// Covers a full answer, a single range, a 416 and a condition that passes. Multipart is compared
// by length elsewhere, because its boundary, and so its Content-Type, changes from one answer to
// the next.
TEST_F(FileServing, HeadMirrorsGet) {
  const std::vector<FieldList> cases = {
      {},
      {{"Range", "bytes=4-9"}},
      {{"Range", "bytes=70-"}},
      {{"If-Modified-Since", earlier_date}},
  };
  make_file("page.html", alnum);
  for (const FieldList& fields : cases) {
    // The empty check comes first because fields[0] does not exist for the plain request.
    SCOPED_TRACE(fields.empty() ? "plain" : fields[0].first + ": " + fields[0].second);
    CapturingWriter get = serve("GET", fields);
    CapturingWriter head = serve("HEAD", fields);
    EXPECT_EQ(head.status, get.status);
    EXPECT_TRUE(head.body.empty());
    EXPECT_FALSE(head.used_send_file);
    // Equal counts, followed by a lookup of the GET headers in the HEAD answer, catch a header
    // that either one has alone.
    ASSERT_EQ(head.headers.size(), get.headers.size());
    for (const auto& f : get.headers) EXPECT_EQ(header_or(head, f.name), f.value) << f.name;
  }
}

TEST_F(FileServing, ContentType) {
  struct Case {
    const char* label;
    std::string name;
    std::string content;
    std::optional<std::string> preset;
    std::string type;
  };
  // An extension beats the content: page.html holds PNG bytes and is still called HTML. The name
  // data has no extension, so its bytes decide unless a type was preset.
  const std::vector<Case> cases = {
      {"by extension", "page.html", png_bytes, std::nullopt, html_type},
      {"by extension, upper case", "PAGE.HTML", png_bytes, std::nullopt, html_type},
      {"sniffed PNG", "data", png_bytes, std::nullopt, "image/png"},
      {"sniffed HTML", "index", "<!DOCTYPE html><p>hi", std::nullopt, html_type},
      {"sniffed text", "notes", "plain words", std::nullopt, "text/plain; charset=utf-8"},
      {"preset kept", "data", png_bytes, "application/x-preset", "application/x-preset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    make_file(c.name, c.content);
    CapturingWriter w = serve("GET", {}, c.preset);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(header_or(w, "Content-Type"), c.type);
    EXPECT_EQ(w.body, c.content);
    // Sniffing reads with pread and leaves the file offset alone.
    EXPECT_EQ(::lseek(fd_, 0, SEEK_CUR), 0);
  }
}

// The file has no extension and begins with PNG bytes, so image/png on a part would mean that the
// preset was passed over. The second part, bytes 2-3, is NG.
TEST_F(FileServing, PartsCarryThePresetType) {
  make_file("data", png_bytes + std::string(1000, 'p'));
  CapturingWriter w = serve("GET", {{"Range", "bytes=0-1,2-3"}}, "application/x-preset");
  std::vector<Part> parts = parse_multipart(w.body, boundary_of(w));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].content_type, "application/x-preset");
  EXPECT_EQ(parts[1].bytes, png_bytes.substr(2, 2));
}

// st_ still describes the 16-byte regular file while the descriptor passed in cannot be read. With
// neither an extension nor a preset type, the type has to come from a read, and so the failure is
// met while a 500 can still be sent.
TEST_F(FileServing, UnreadableFileForSniffingGives500) {
  make_file("data", png_bytes);
  // A directory descriptor fails every read.
  int dir_fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  CapturingWriter w;
  platform::Request r = test_support::make_request("GET", "/data");
  // Given standard error, where the diagnostic goes, and set up before the call so that the line
  // is caught.
  middleware_test::StdoutCapture err(STDERR_FILENO);
  platform::serve_file_content(w, r, "/data", dir_fd, st_, types_);
  const std::string diagnostics = err.finish();
  ::close(dir_fd);
  EXPECT_EQ(w.status, 500);
  EXPECT_FALSE(w.used_send_file);
  EXPECT_EQ(header_or(w, "Content-Type"), "text/plain; charset=utf-8");
  // The mtime in st_ is known, so its absence shows that an error answer does not take on the
  // file's date.
  EXPECT_FALSE(w.headers.contains("Last-Modified"));
  EXPECT_FALSE(w.headers.contains("Retry-After"));
  EXPECT_FALSE(w.body.empty());
  // One time-stamped line that names the file.
  EXPECT_TRUE(std::regex_match(diagnostics, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: cannot read /data: is a directory\n)")))
      << diagnostics;
}

TEST(RedirectFound, BodiesByMethod) {
  struct Case {
    std::string method;
    std::string location;
    std::string content_type;  // empty: none
    std::string body;
  };
  // HEAD keeps GET's Content-Type but has no body, and POST gets neither. The expected link is
  // built with html_escape, so these rows leave the spelling of the escapes open.
  const std::vector<Case> cases = {
      {"GET", "/docs/", html_type, "<a href=\"/docs/\">Found</a>.\n\n"},
      {"GET", "/a&b\"c/", html_type,
       "<a href=\"" + platform::html_escape("/a&b\"c/") + "\">Found</a>.\n\n"},
      {"HEAD", "/docs/", html_type, ""},
      {"POST", "/docs/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.location);
    CapturingWriter w;
    platform::Request r = test_support::make_request(c.method, "/docs");
    platform::redirect_found(w, r, c.location);
    EXPECT_EQ(w.status, 302);
    // Location carries the address as given; the escaping applies to the HTML link.
    EXPECT_EQ(header_or(w, "Location"), c.location);
    EXPECT_EQ(header_or(w, "Content-Type", ""), c.content_type);
    EXPECT_EQ(w.body, c.body);
  }
}

// Looks at the escaped link without the help of html_escape, so a helper that left characters
// alone would be noticed here.
TEST(RedirectFound, EscapesTheAddressInTheLink) {
  CapturingWriter w;
  platform::Request r = test_support::make_request("GET", "/x");
  platform::redirect_found(w, r, "/a&b\"c/");
  const std::string prefix = "<a href=\"";
  const std::string suffix = "\">Found</a>.\n\n";
  // Asserted first because the subtraction below would wrap for a body shorter than prefix and
  // suffix together.
  ASSERT_TRUE(w.body.starts_with(prefix) && w.body.ends_with(suffix)) << w.body;
  std::string address = w.body.substr(prefix.size(), w.body.size() - prefix.size() - suffix.size());
  // The & after b begins the escape of the quote, whose exact form is left open; the next check
  // rules out a raw quote, which would end the attribute early.
  EXPECT_TRUE(address.starts_with("/a&amp;b&")) << address;
  EXPECT_EQ(address.find('"'), std::string::npos) << address;
  EXPECT_EQ(header_or(w, "Content-Length"), std::to_string(w.body.size()));
}

}  // namespace
