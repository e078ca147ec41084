/*
 * Sends scripted calls through a ResponseRecorder and compares what it remembers with what the
 * writer behind it received. CapturingWriter accepts everything and keeps it, while ShortWriter
 * takes two bytes a call and reports an error for the rest. Together they show that the recorder
 * forwards each call, counts what was accepted and returns the inner writer's result.
 */
#include "middleware/response_recorder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace middleware {
namespace {

using test_support::CapturingWriter;

struct Step {
  enum Kind { status, body, file } kind;
  int code = 0;       // for status
  std::string bytes;  // for body
};

// The recorder keeps the last status set and the inner writer the first one. In "status after
// body" the write has already sent 200, so the later 500 shows in status but not in sent_status.
// The 200 implied by a body or a file is included in status_calls, which is why that case has two.
struct RecorderCase {
  std::string name;
  std::vector<Step> steps;
  int status;  // the recorder's
  std::int64_t size;
  int sent_status;  // the first status the server's writer saw
  int status_calls;
  std::string sent_body;
};

TEST(ResponseRecorder, KeepsStatusAndSize) {
  // The file holds "0123456789"; a file step sends bytes 2 to 5.
  test_support::TempDir dir;
  const std::string path = dir.write("data", "0123456789");
  const std::vector<RecorderCase> cases = {
      {"nothing", {}, 0, 0, 0, 0, ""},
      {"body alone sets 200", {{Step::body, 0, "abc"}}, 200, 3, 200, 1, "abc"},
      {"empty body still sets 200", {{Step::body, 0, ""}}, 200, 0, 200, 1, ""},
      {"status then body", {{Step::status, 201, ""}, {Step::body, 0, "ab"}}, 201, 2, 201, 1, "ab"},
      {"later status replaces", {{Step::status, 404, ""}, {Step::status, 500, ""}}, 500, 0, 404, 2, ""},
      {"status after body", {{Step::body, 0, "x"}, {Step::status, 500, ""}}, 500, 1, 200, 2, "x"},
      {"bodies add up", {{Step::body, 0, "ab"}, {Step::body, 0, "cde"}}, 200, 5, 200, 1, "abcde"},
      {"file sets 200", {{Step::file, 0, ""}}, 200, 4, 200, 1, "2345"},
      {"file after body", {{Step::body, 0, "ab"}, {Step::file, 0, ""}}, 200, 6, 200, 1, "ab2345"},
  };
  for (const RecorderCase& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CapturingWriter inner;
    ResponseRecorder recorder(inner);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::status: recorder.write_header(step.code); break;
        case Step::body: recorder.write(step.bytes); break;
        case Step::file: recorder.send_file(fd, 2, 4); break;
      }
    }
    ::close(fd);
    EXPECT_EQ(recorder.status(), c.status);
    // written() follows the status and not the size: an empty body makes it true with a size of 0.
    EXPECT_EQ(recorder.written(), c.status != 0);
    EXPECT_EQ(recorder.size(), c.size);
    EXPECT_EQ(inner.status, c.sent_status);
    EXPECT_EQ(inner.status_calls, c.status_calls);
    EXPECT_EQ(inner.body, c.sent_body);
  }
}

// A writer that takes at most two bytes a call and reports the rest lost.
class ShortWriter final : public platform::ResponseWriter {
 public:
  platform::Headers& header() override { return headers; }
  void write_header(int) override {}
  platform::WriteResult write(std::string_view bytes) override { return take(bytes.size()); }
  platform::WriteResult send_file(int, std::uint64_t, std::uint64_t count) override { return take(count); }
  platform::Headers headers;

 private:
  // Up to two bytes pass without an error. A request for 7 gives a count of 2 together with
  // broken_pipe.
  static platform::WriteResult take(std::uint64_t wanted) {
    if (wanted <= 2) return {static_cast<std::size_t>(wanted), {}};
    return {2, std::make_error_code(std::errc::broken_pipe)};
  }
};

// Two of 5 bytes and two of 7 are accepted, so the size is 4 and not 12. The status of 200 comes
// from the recorder itself, since ShortWriter ignores write_header.
TEST(ResponseRecorder, CountsOnlyAcceptedBytesAndPassesTheError) {
  ShortWriter inner;
  ResponseRecorder recorder(inner);
  platform::WriteResult first = recorder.write("hello");
  EXPECT_EQ(first.count, 2u);
  EXPECT_EQ(first.error, std::errc::broken_pipe);
  // ShortWriter does not look at the descriptor or the offset, so no file is needed here.
  platform::WriteResult second = recorder.send_file(0, 0, 7);
  EXPECT_EQ(second.count, 2u);
  EXPECT_EQ(recorder.size(), 4);
  EXPECT_EQ(recorder.status(), 200);
}

TEST(ResponseRecorder, SharesTheHeaderMap) {
  CapturingWriter inner;
  ResponseRecorder recorder(inner);
  recorder.header().set("X-Test", "1");
  // Comparing addresses proves that there is one map and no copy, so a header set through either
  // writer is seen through both.
  EXPECT_EQ(&recorder.header(), &inner.headers);
  ASSERT_NE(inner.headers.get("X-Test"), nullptr);
}

}  // namespace
}  // namespace middleware
