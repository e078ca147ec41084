// Serving whole files: validators, preconditions and not-modified answers.

#include "platform/files/file_serving_fixture.hpp"

namespace file_serving_test {

// No Range and no conditions, so the whole body goes out through the send-file path. The date
// comes from the default mtime of make_file, and a missing header would read "<absent>" here.
// Without a Range there is no Content-Range, and no ETag is made, which is why the entity-tag rows
// of Preconditions never match.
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

// An mtime of 0 counts as unknown: the file is still served whole with 200, but no date is claimed
// for it.
TEST_F(FileServing, NoLastModifiedAtTheEpoch) {
  make_file("page.html", alnum, 0);
  CapturingWriter w = serve("GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.headers.contains("Last-Modified"));
  EXPECT_EQ(w.body, alnum);
}

// The name has no extension and there are no bytes to judge by, and the type still comes out as
// plain text.
TEST_F(FileServing, EmptyFile) {
  make_file("empty", "");
  CapturingWriter w = serve("GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(header_or(w, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header_or(w, "Content-Length"), "0");
  EXPECT_TRUE(w.body.empty());

  CapturingWriter ranged = serve("GET", {{"Range", "bytes=0-"}});
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(header_or(ranged, "Content-Range"), "bytes */0");
}

// The rows pin the order of evaluation: If-Match, or If-Unmodified-Since when there is no
// If-Match, and then If-None-Match, or If-Modified-Since when there is no If-None-Match. A failure
// in the first pair gives 412 before the second pair is looked at. Since the file has no entity
// tag, only a bare star matches; a star inside quotes is part of a tag.
TEST_F(FileServing, Preconditions) {
  struct Case {
    const char* label;
    std::string method;
    FieldList fields;
    int status;
    // Rows leave this out unless they need an mtime of 0, at which date conditions are ignored and
    // the answer is 200.
    std::time_t mtime = fixed_mtime;
  };
  // Dates compare by whole seconds. The file is from 08:49:37, so If-Modified-Since with :37 or
  // :38 gives 304 and with :36 gives 200, while If-Unmodified-Since with :36 gives 412 and with
  // :37 gives 200. A matching If-None-Match is 304 for GET and HEAD but 412 for POST, and a date
  // that does not parse is ignored.
  const std::vector<Case> cases = {
      {"no conditions", "GET", {}, 200},
      {"If-Match star", "GET", {{"If-Match", "*"}}, 200},
      {"If-Match star in a list", "GET", {{"If-Match", "\"a\", *"}}, 200},
      {"If-Match entity tag", "GET", {{"If-Match", "\"abc\""}}, 412},
      {"If-Match star inside a quoted tag", "GET", {{"If-Match", "\"a, *, b\""}}, 412},
      {"If-Match weak tag", "HEAD", {{"If-Match", "W/\"abc\""}}, 412},
      {"If-Match fails before If-None-Match", "GET", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, 412},
      {"If-Match fails before If-Modified-Since",
       "GET",
       {{"If-Match", "\"x\""}, {"If-Modified-Since", later_date}},
       412},
      {"If-Match star skips If-Unmodified-Since",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", earlier_date}},
       200},
      {"If-Unmodified-Since equal", "GET", {{"If-Unmodified-Since", fixed_date}}, 200},
      {"If-Unmodified-Since later", "GET", {{"If-Unmodified-Since", later_date}}, 200},
      {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", earlier_date}}, 412},
      {"If-Unmodified-Since earlier, POST", "POST", {{"If-Unmodified-Since", earlier_date}}, 412},
      {"If-Unmodified-Since invalid", "GET", {{"If-Unmodified-Since", "yesterday"}}, 200},
      {"If-Unmodified-Since at unknown mtime", "GET", {{"If-Unmodified-Since", earlier_date}}, 200, 0},
      {"If-Unmodified-Since fails before If-None-Match",
       "GET",
       {{"If-Unmodified-Since", earlier_date}, {"If-None-Match", "*"}},
       412},
      {"If-None-Match star GET", "GET", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match star HEAD", "HEAD", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match star POST", "POST", {{"If-None-Match", "*"}}, 412},
      {"If-None-Match star in a list", "GET", {{"If-None-Match", "\"a\" , *"}}, 304},
      {"If-None-Match star in a second field", "GET", {{"If-None-Match", "\"a\""}, {"If-None-Match", "*"}}, 304},
      {"If-None-Match entity tag", "GET", {{"If-None-Match", "\"abc\""}}, 200},
      {"If-None-Match suppresses If-Modified-Since",
       "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", fixed_date}},
       200},
      {"If-Modified-Since equal", "GET", {{"If-Modified-Since", fixed_date}}, 304},
      {"If-Modified-Since equal, HEAD", "HEAD", {{"If-Modified-Since", fixed_date}}, 304},
      {"If-Modified-Since later", "GET", {{"If-Modified-Since", later_date}}, 304},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", earlier_date}}, 200},
      {"If-Modified-Since RFC 850 form", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 304},
      {"If-Modified-Since asctime form", "GET", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, 304},
      {"If-Modified-Since invalid", "GET", {{"If-Modified-Since", "06 Nov 1994"}}, 200},
      {"If-Modified-Since on POST", "POST", {{"If-Modified-Since", fixed_date}}, 200},
      {"If-Modified-Since at unknown mtime", "GET", {{"If-Modified-Since", later_date}}, 200, 0},
      {"If-Unmodified-Since passes, then If-Modified-Since",
       "GET",
       {{"If-Unmodified-Since", fixed_date}, {"If-Modified-Since", fixed_date}},
       304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each row because the mtime may differ; this also closes the descriptor of the
    // row before.
    make_file("page.html", alnum, c.mtime);
    CapturingWriter w = serve(c.method, c.fields);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body, c.method == "HEAD" ? "" : alnum);
      expect_consistent_body(w);
    } else {
      // Both 304 and 412 go out without body, type or length, yet still carry the date unless the
      // mtime is unknown.
      expect_bodiless(w);
      if (c.mtime != 0) {
        EXPECT_EQ(header_or(w, "Last-Modified"), fixed_date);
      }
    }
  }
}

// The preset type is in the headers before serving starts, so it is gone from the 304 only if the
// serving code removes it.
TEST_F(FileServing, NotModifiedDropsAPresetContentType) {
  make_file("page.html", alnum);
  CapturingWriter w = serve("GET", {{"If-None-Match", "*"}}, "application/x-preset");
  EXPECT_EQ(w.status, 304);
  expect_bodiless(w);
}

}  // namespace file_serving_test
