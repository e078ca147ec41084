// Serving single ranges of a file, and If-Range.

#include "platform/files/file_serving_fixture.hpp"

namespace file_serving_test {

// Requests slices of a 62-byte page through make_file and serve and checks status, headers and
// bytes against tables. The first table covers the Range syntax: 206 for one satisfiable range,
// 416 for a malformed field or one wholly past the end, 200 with the whole file for a foreign unit
// or for ranges adding up to more than the file. The other tests show that POST ignores Range and
// that If-Range lets a range through when its date equals the mtime.
TEST_F(FileServing, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // empty: no Content-Range
    std::string body;
  };
  const std::string size = "/62";
  const std::string unsatisfiable = "requested range not satisfiable\n";
  // Positions count from 0, so 61 is the last byte and an end beyond it is cut to 61; -5 means the
  // last five bytes, 62 - 5 = 57 to 61. In the 200 rows, 0-40 and 20-61 ask for 41 + 42 = 83
  // bytes, more than the 62 there are.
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
    EXPECT_EQ(header_or(w, "Content-Length"), std::to_string(w.body.size()));
    if (c.status == 416) {
      EXPECT_EQ(header_or(w, "Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(header_or(w, "Content-Type"), html_type);
      EXPECT_EQ(header_or(w, "Accept-Ranges"), "bytes");
    }
  }
}

TEST_F(FileServing, RangeIgnoredForOtherMethods) {
  make_file("page.html", alnum);
  CapturingWriter w = serve("POST", {{"Range", "bytes=0-0"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, alnum);
}

TEST_F(FileServing, IfRange) {
  struct Case {
    const char* if_range;
    int status;
    std::time_t mtime = fixed_mtime;
  };
  // The match must be exact: a date later than the mtime gives 200 as well, and so does the
  // matching date when the mtime is 0.
  const std::vector<Case> cases = {
      {fixed_date, 206},   {"Sunday, 06-Nov-94 08:49:37 GMT", 206},
      {earlier_date, 200}, {later_date, 200},
      {"\"abc\"", 200},    {"W/\"abc\"", 200},
      {"not a date", 200}, {fixed_date, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.if_range) + " at mtime " + std::to_string(c.mtime));
    make_file("page.html", alnum, c.mtime);
    CapturingWriter w = serve("GET", {{"Range", "bytes=2-3"}, {"If-Range", c.if_range}});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.status == 206 ? "23" : alnum);
  }
}

}  // namespace file_serving_test
