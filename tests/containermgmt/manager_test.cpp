#include "containermgmt/manager.hpp"

#include <gtest/gtest.h>

#include <any>
#include <fstream>
#include <regex>

#include "support/test_support.hpp"

namespace containermgnt {
namespace {

using test_support::CaptureFd;
using test_support::ScopedEnv;
using test_support::TempDir;

TEST(ParseContainerList, CutsLinesIntoRecords) {
  struct Case {
    std::string line;
    std::vector<Container> want;
  };
  const std::vector<Case> cases = {
      {"'hello-world TempContainer'", {{"hello-world", "TempContainer"}}},
      {"'web-image first,second'", {{"web-image", "first,second"}}},
      {"'a b c'", {{"a", "b"}}},
      {"'single'", {}},
      {"", {}},
      {"x  y", {{"x", ""}}},
      {" z", {{"", "z"}}},
      {" ", {{"", ""}}},
      // Only a line wrapped whole loses its apostrophes.
      {"'img name", {{"'img", "name"}}},
      {"img name'", {{"img", "name'"}}},
      {"''", {}},
      {"'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseContainerList(c.line), c.want);
  }
}

TEST(ParseContainerList, FinalLineFeedAddsNothing) {
  std::vector<Container> want = {{"a", "one"}, {"b", "two"}};
  EXPECT_EQ(ParseContainerList("'a one'\n'b two'\n"), want);
  EXPECT_EQ(ParseContainerList("'a one'\n'b two'"), want);
  EXPECT_EQ(ParseContainerList("'a one'\n\n'b two'\n\n"), want);
}

TEST(EncodeContainers, JsonForm) {
  EXPECT_EQ(EncodeContainers({}), "null");
  EXPECT_EQ(EncodeContainers({{"hello-world", "TempContainer"}}),
            R"([{"image":"hello-world","name":"TempContainer"}])");
  EXPECT_EQ(EncodeContainers({{"a", "b"}, {"<x>", "it's \"q\""}}),
            R"([{"image":"a","name":"b"},{"image":"\u003cx\u003e","name":"it's \"q\""}])");
  EXPECT_EQ(EncodeContainer({"hello-world", "TempContainer"}).size(), 46u);
}

TEST(DecodeContainer, ReadsBothKeysInAnyOrder) {
  EXPECT_EQ(DecodeContainer(R"({"image":"i","name":"n"})"), (Container{"i", "n"}));
  EXPECT_EQ(DecodeContainer(R"({"name":"n","image":"i"})"), (Container{"i", "n"}));
  EXPECT_EQ(DecodeContainer("not json"), Container{});
  Container odd{"a\"\\\n<&>\x01", "\xe2\x80\xa8z"};
  EXPECT_EQ(DecodeContainer(EncodeContainer(odd)), odd);
}

// Runs the operations against the fake docker CLI, with its answers and a
// log of its arguments in a scratch directory.
class ManagerTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv path{"PATH", test_support::fake_path()};
  ScopedEnv log{"FAKE_DOCKER_LOG", dir.path() + "/calls"};

  std::string calls() const {
    std::ifstream in(dir.path() + "/calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string result_of(const platform::Context& ctx) {
    const std::any* v = ctx.value(ContainerReturnKey{});
    EXPECT_NE(v, nullptr);
    return v ? std::any_cast<std::string>(*v) : "";
  }
};

TEST_F(ManagerTest, GetContainersRunsTheListCommandAndPrintsTheJson) {
  ScopedEnv out("FAKE_DOCKER_OUTPUT", dir.write("out", "'hello-world TempContainer'\n'web a,b'\n"));
  platform::Context parent;
  CaptureFd stdout_capture(1);
  platform::Context result = GetContainers(parent);
  std::string printed = stdout_capture.text();

  const std::string json = R"([{"image":"hello-world","name":"TempContainer"},{"image":"web","name":"a,b"}])";
  EXPECT_EQ(result_of(result), json);
  EXPECT_EQ(printed, json + "\n");
  EXPECT_EQ(calls(), "container\nls\n--format\n'{{.Image}} {{.Names}}'\n-a\n--\n");
  EXPECT_EQ(parent.value(ContainerReturnKey{}), nullptr);
  EXPECT_EQ(result.depth(), parent.depth() + 1);
}

// A listing of several mebibytes, longer than one turn of the work and one
// piece of the docker CLI's output, comes out byte for byte: records whose bytes
// need escaping, lines that are no records and a last line without a line
// feed included.
TEST_F(ManagerTest, GetContainersEncodesALongListingExactly) {
  std::string listing;
  std::string json = "[";
  for (int i = 0; i < 60'000; ++i) {
    const std::string n = std::to_string(i);
    if (i % 1000 == 999) listing.append("'none'\n\n");
    listing.append("'registry.example/team/image-").append(n).append(i % 7 == 0 ? ":<x>" : ":latest");
    listing.append(" container-").append(n).append(i % 11 == 0 ? "\t\"" : "").append("'");
    listing.append(i + 1 < 60'000 ? "\n" : "");
    if (i > 0) json.push_back(',');
    json.append(R"({"image":"registry.example/team/image-)").append(n);
    json.append(i % 7 == 0 ? R"(:\u003cx\u003e)" : ":latest");
    json.append(R"(","name":"container-)").append(n).append(i % 11 == 0 ? R"(\t\")" : "").append(R"("})");
  }
  json.push_back(']');
  ASSERT_GT(listing.size(), 2u * 1024 * 1024);
  ScopedEnv out("FAKE_DOCKER_OUTPUT", dir.write("out", listing));
  CaptureFd stdout_capture(1);
  const std::string result = result_of(GetContainers({}));
  const std::string printed = stdout_capture.text();
  ASSERT_EQ(result.size(), json.size());
  EXPECT_TRUE(result == json);
  EXPECT_TRUE(printed == json + "\n");
}

TEST_F(ManagerTest, EmptyListIsNull) {
  CaptureFd stdout_capture(1);
  EXPECT_EQ(result_of(GetContainers({})), "null");
  EXPECT_EQ(stdout_capture.text(), "null\n");
}

TEST_F(ManagerTest, CreateContainerPassesTheOutputThrough) {
  ScopedEnv out("FAKE_DOCKER_OUTPUT", dir.write("out", "abc123\n"));
  CaptureFd stdout_capture(1);
  platform::Context result = CreateContainer({}, {"hello-world", "TempContainer"});
  EXPECT_EQ(result_of(result), "abc123\n");
  EXPECT_EQ(stdout_capture.text(),
            "container :  {hello-world TempContainer}\n[container run -d --name TempContainer hello-world]\n");
  EXPECT_EQ(calls(), "container\nrun\n-d\n--name\nTempContainer\nhello-world\n--\n");
}

TEST_F(ManagerTest, CreateContainerWithSilentToolGivesEmptyBytes) {
  ScopedEnv out("FAKE_DOCKER_OUTPUT", dir.write("out", ""));
  CaptureFd stdout_capture(1);
  EXPECT_EQ(result_of(CreateContainer({}, {"", ""})), "");
  EXPECT_EQ(calls(), "container\nrun\n-d\n--name\n\n\n--\n");
}

TEST_F(ManagerTest, ToolFailuresAreStampedOnStandardErrorAndThrown) {
  struct Case {
    const char* variable;
    const char* value;
    std::string text;
    // What the docker CLI said, as shown: one that cannot be found says nothing.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"FAKE_DOCKER_EXIT", "125", "exit status 125", "the docker CLI's own complaint\n  \\x1b[1mbold\n"},
      {"FAKE_DOCKER_EXIT", "1", "exit status 1", "the docker CLI's own complaint\n  \\x1b[1mbold\n"},
      {"FAKE_DOCKER_SIGNAL", "KILL", "signal: killed", "the docker CLI's own complaint\n  \\x1b[1mbold\n"},
      {"PATH", "/nonexistent", R"(exec: "docker": executable file not found in $PATH)", ""},
  };
  const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const Case& c : cases) {
    for (bool create : {false, true}) {
      SCOPED_TRACE(c.text + (create ? " (run)" : " (ls)"));
      ScopedEnv set(c.variable, c.value);
      ScopedEnv noise("FAKE_DOCKER_STDERR", "the docker CLI's own complaint\n  \x1b[1mbold");
      CaptureFd err(2);
      CaptureFd out(1);
      try {
        if (create) {
          CreateContainer({}, {"hello-world", "TempContainer"});
        } else {
          GetContainers({});
        }
        ADD_FAILURE() << "no failure thrown";
      } catch (const ToolFailure& e) {
        EXPECT_EQ(std::string(e.what()), c.text);
        EXPECT_EQ(e.message(), c.message);
      }
      std::string printed = out.text();
      std::string line = err.text();
      ASSERT_GE(line.size(), 20u);
      EXPECT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line;
      // The stamped line as it always was, then each line of the message
      // indented by two blanks (its own indent kept after them).
      std::string indented = c.message.empty() ? "" : "  the docker CLI's own complaint\n    \\x1b[1mbold\n";
      EXPECT_EQ(line.substr(20), c.text + "\n" + indented);
      // A failed list prints nothing; a failed run has printed its two trace lines.
      EXPECT_EQ(printed.empty(), !create) << printed;
    }
  }
}

TEST_F(ManagerTest, WhatTheDockerCliSaysOnSuccessStaysUnshown) {
  ScopedEnv noise("FAKE_DOCKER_STDERR", "a warning of the docker CLI's");
  CaptureFd err(2);
  CaptureFd out(1);
  GetContainers({});
  CreateContainer({}, {"hello-world", "TempContainer"});
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(out.text().find("warning"), std::string::npos);
}

}  // namespace
}  // namespace containermgnt
