// Serving several ranges of a file as a multipart answer.

#include "platform/files/file_serving_fixture.hpp"

namespace file_serving_test {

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
  auto expect = [&](std::string_view text) {
    if (body.compare(pos, text.size(), text) != 0) {
      ADD_FAILURE() << "expected \"" << text << "\" at offset " << pos;
      return false;
    }
    pos += text.size();
    return true;
  };
  if (!expect(delimiter)) return parts;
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
    if (std::sscanf(part.content_range.c_str(), "bytes %llu-%llu/", &first, &last) != 2 || last < first) {
      ADD_FAILURE() << "bad Content-Range " << part.content_range;
      return parts;
    }
    part.bytes = body.substr(pos, last - first + 1);
    pos += last - first + 1;
    parts.push_back(std::move(part));
    if (!expect("\r\n" + delimiter)) return parts;
    if (body.compare(pos, 2, "--") == 0) {
      pos += 2;
      expect("\r\n");
      EXPECT_EQ(pos, body.size()) << "bytes after the closing delimiter";
      return parts;
    }
  }
  return parts;
}

std::string boundary_of(const CapturingWriter& w) {
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string type = header_or(w, "Content-Type");
  if (type.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << "not a multipart type: " << type;
    return {};
  }
  return type.substr(prefix.size());
}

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
  const std::vector<Case> cases = {
      {"bytes=0-1,990-", {{"bytes 0-1/1000", "01"}, {"bytes 990-999/1000", content.substr(990)}}},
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
    std::size_t first = count - 1 - i;
    range += std::to_string(first) + "-" + std::to_string(first);
  }
  make_file("data.html", content);
  CapturingWriter w = serve("GET", {{"Range", range}});
  ASSERT_EQ(w.status, 206);
  expect_consistent_body(w);
  std::vector<Part> parts = parse_multipart(w.body, boundary_of(w));
  ASSERT_EQ(parts.size(), count);
  for (std::size_t i = 0; i < count; i += 997) {
    std::size_t first = count - 1 - i;
    EXPECT_EQ(parts[i].content_range,
              "bytes " + std::to_string(first) + "-" + std::to_string(first) + "/" + std::to_string(content.size()));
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
  auto times = [](std::string_view unit, std::size_t count) {
    std::string out = "bytes=";
    for (std::size_t i = 0; i < count; ++i) out.append(i == 0 ? "" : ",").append(unit);
    return out;
  };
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
    EXPECT_LE(get.body.size(), std::max<std::size_t>(content.size(), 64 * 1024));
    if (c.status == 200) {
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
  make_file("data.bin", repeated(alnum, 99999));
  CapturingWriter probe = serve("GET", {{"Range", range}});
  ASSERT_EQ(probe.status, 206);
  const std::size_t length = probe.body.size();
  ASSERT_GT(length, 64u * 1024);
  ASSERT_LE(length, 99999u);

  make_file("data.bin", repeated(alnum, length));
  CapturingWriter equal = serve("GET", {{"Range", range}});
  EXPECT_EQ(equal.status, 206);
  EXPECT_EQ(equal.body.size(), length);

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
  auto ranges = [](std::size_t ones, std::size_t extra) {
    std::string out = "bytes=";
    for (std::size_t i = 0; i < ones; ++i) out += "1000-1000,";
    return out + "1000-" + std::to_string(1000 + extra);
  };
  CapturingWriter two = serve("GET", {{"Range", ranges(1, 0)}});
  CapturingWriter three = serve("GET", {{"Range", ranges(2, 0)}});
  ASSERT_EQ(two.status, 206);
  ASSERT_EQ(three.status, 206);
  const std::size_t part = three.body.size() - two.body.size();
  const std::size_t rest = two.body.size() - 2 * part;
  const std::size_t ones = (allowance - rest) / part - 1;
  const std::size_t extra = allowance - rest - (ones + 1) * part;
  ASSERT_LT(1000 + extra, 10000u);

  CapturingWriter equal = serve("GET", {{"Range", ranges(ones, extra)}});
  EXPECT_EQ(equal.status, 206);
  EXPECT_EQ(equal.body.size(), allowance);
  EXPECT_EQ(parse_multipart(equal.body, boundary_of(equal)).size(), ones + 1);

  CapturingWriter larger = serve("GET", {{"Range", ranges(ones, extra + 1)}});
  EXPECT_EQ(larger.status, 200);
  EXPECT_EQ(larger.body.size(), 9000u);
}

TEST_F(FileServing, PartsCarryThePresetType) {
  make_file("data", png_bytes + std::string(1000, 'p'));
  CapturingWriter w = serve("GET", {{"Range", "bytes=0-1,2-3"}}, "application/x-preset");
  std::vector<Part> parts = parse_multipart(w.body, boundary_of(w));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].content_type, "application/x-preset");
  EXPECT_EQ(parts[1].bytes, png_bytes.substr(2, 2));
}

}  // namespace file_serving_test
