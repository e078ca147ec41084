// The real binary on port 3000 with Podman behind its docker tool, in the four
// ways a user reaches it (scripts/engine/podman-start.sh): a docker command
// that runs podman, and Podman's Docker-compatible API socket with the real
// docker tool, each rootful and rootless.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/private_network.hpp"
#include "e2e/service.hpp"
#include "support/wait_until.hpp"

namespace podman {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

std::string podman_dir() { return test_support::env_or("PODMAN_DIR", ""); }

// The first line of a file under the fixture's directory.
std::string first_line(const std::string& relative) {
  std::ifstream in(podman_dir() + "/" + relative);
  std::string line;
  std::getline(in, line);
  return line;
}

// The caller's PATH without the fake tool's directory.
std::string real_path() {
  std::istringstream in(test_support::env_or("PATH", "/usr/bin:/bin"));
  std::string out;
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty() || dir.ends_with("/tests/fake")) continue;
    out += (out.empty() ? "" : ":") + dir;
  }
  return out;
}

// One way to reach Podman: its mode (rootful, rootless) and whether the
// docker tool talks to its API socket or is the wrapper that runs podman.
struct Way {
  std::string mode;
  bool api;
  std::string name() const {
    return (api ? "Api" : "Wrapper") + std::string(mode == "rootful" ? "Rootful" : "Rootless");
  }
  // The docker command of this way and the settings that aim it.
  std::string tool() const { return api ? "docker" : podman_dir() + "/" + mode + "/bin/docker"; }
  Env env() const {
    if (api) return {{"PATH", real_path()}, {"DOCKER_HOST", first_line(mode + "/docker-host")}};
    return {{"PATH", podman_dir() + "/" + mode + "/bin:" + real_path()}};
  }
};

struct Answer {
  int code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Reads a descriptor to its end.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The environment of this way's docker command: the caller's, with the way's
// settings over it (and no DOCKER_HOST for the wrapper).
std::vector<std::string> environment_of(const Way& way) {
  Env settings = way.env();
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = name == "DOCKER_HOST";
    for (const auto& s : settings) replaced = replaced || s.first == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [name, value] : settings) out.push_back(name + "=" + value);
  return out;
}

// Runs this way's docker command with the way's settings, with no shell in
// between. Standard error goes to a file, so that neither pipe fills up while
// the other is read.
Answer docker(const Way& way, std::vector<std::string> args) {
  args.insert(args.begin(), way.tool());
  std::vector<std::string> env = environment_of(way);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The way's command is found by the way's own PATH.
  std::string path;
  for (const auto& [name, value] : way.env()) {
    if (name == "PATH") path = value;
  }
  std::string program = args[0];
  if (program.find('/') == std::string::npos) {
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (::access((dir + "/" + program).c_str(), X_OK) == 0) {
        program = dir + "/" + program;
        break;
      }
    }
  }
  test_support::TempDir scratch;
  const std::string err_path = scratch.path() + "/err";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Answer r;
  r.out = drain(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err_in(err_path);
  r.err.assign(std::istreambuf_iterator<char>(err_in), {});
  return r;
}

// The state and exit code of a container once it has ended, or its last
// state after 30 seconds.
std::string ended_state(const Way& way, const std::string& name) {
  std::string state;
  [[maybe_unused]] const bool ended = test_support::wait_until(
      "the container to exit",
      [&] {
        state = docker(way, {"container", "inspect", "--format", "{{.State.Status}} {{.State.ExitCode}}", name}).out;
        return state.starts_with("exited ");
      },
      std::chrono::seconds(30));
  return state;
}

void remove_all_containers(const Way& way) {
  std::istringstream ids(docker(way, {"container", "ls", "-aq"}).out);
  std::vector<std::string> args = {"container", "rm", "-f"};
  for (std::string id; ids >> id;) args.push_back(id);
  if (args.size() > 3) docker(way, args);
}

// The records of a listing body, sorted, as "image name" lines.
std::vector<std::string> records(const std::string& body) {
  std::vector<std::string> out;
  const std::regex record(R"re(\{"image":"([^"]*)","name":"([^"]*)"\})re");
  for (std::sregex_iterator it(body.begin(), body.end(), record), end; it != end; ++it) {
    out.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The service's listing as JSON, built from the command's own lines in
// the command's order.
std::string listing_of(const std::string& tool_lines) {
  std::istringstream in(tool_lines);
  std::string json;
  for (std::string line; std::getline(in, line);) {
    const std::size_t blank = line.find(' ');
    json += std::string(json.empty() ? "[" : ",") + R"({"image":")" + line.substr(0, blank) + R"(","name":")" +
            line.substr(blank + 1) + R"("})";
  }
  return json.empty() ? "null" : json + "]";
}

class PodmanTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    const std::string unavailable = first_line(way().mode + "/unavailable");
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    Answer version = docker(way(), {"version", "--format", "{{.Server.Version}}"});
    ASSERT_EQ(version.code, 0) << way().name() << " does not answer: " << version.out << version.err;
    remove_all_containers(way());
    ASSERT_EQ(service.start(), "");
  }
  void TearDown() override { remove_all_containers(way()); }

  const Way& way() const { return GetParam(); }
  // What the command lists, in the service's own words for its listing.
  std::string tool_listing() const {
    return docker(way(), {"container", "ls", "-a", "--format", "{{.Image}} {{.Names}}"}).out;
  }

  e2e::Service service{GetParam().env()};
};

const std::string image = "localhost/hello-world:latest";

TEST_P(PodmanTest, ListsEveryContainerStoppedOnesToo) {
  EXPECT_EQ(e2e::get("/service").body, "null");
  ASSERT_EQ(docker(way(), {"container", "create", "--name", "never-started", "hello-world"}).code, 0);
  ASSERT_EQ(docker(way(), {"container", "run", "-d", "--name", "ran-to-its-end", "hello-world"}).code, 0);
  EXPECT_EQ(ended_state(way(), "ran-to-its-end"), "exited 0\n");

  auto r = e2e::get("/service");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200) << r.body << service.err();
  EXPECT_EQ(records(r.body), (std::vector<std::string>{image + " never-started", image + " ran-to-its-end"})) << r.body;
  // In the command's order, which differs between the command and the API.
  EXPECT_EQ(r.body, listing_of(tool_listing()));
}

TEST_P(PodmanTest, StartsTempContainerOnceThenPassesOnPodmansRefusal) {
  auto created = e2e::post("/extension");
  ASSERT_TRUE(created.complete);
  ASSERT_EQ(created.status, 200) << created.body << service.err();
  ASSERT_TRUE(std::regex_match(created.body, std::regex("[0-9a-f]{64}\n"))) << created.body;
  EXPECT_EQ(docker(way(), {"container", "inspect", "--format", "{{.Id}}", "TempContainer"}).out, created.body);

  // The container runs to its end and says its greeting.
  EXPECT_EQ(ended_state(way(), "TempContainer"), "exited 0\n");
  EXPECT_EQ(docker(way(), {"container", "logs", "TempContainer"}).out, "Hello from Docker!\n");
  EXPECT_EQ(e2e::get("/service").body, R"([{"image":")" + image + R"(","name":"TempContainer"}])");

  // A second start meets the name taken: the command's status and Podman's own
  // words reach the client, and the first container stays alone.
  auto again = e2e::post("/extension");
  ASSERT_TRUE(again.complete);
  EXPECT_EQ(again.status, 500);
  EXPECT_TRUE(again.body.starts_with("exit status 125\n")) << again.body;
  const std::string taken = "the container name \"TempContainer\" is already in use by " + created.body.substr(0, 64);
  EXPECT_NE(again.body.find(taken), std::string::npos) << again.body;
  EXPECT_EQ(again.body.back(), '\n');
  EXPECT_EQ(tool_listing(), image + " TempContainer\n");
}

INSTANTIATE_TEST_SUITE_P(Ways, PodmanTest,
                         ::testing::Values(Way{"rootful", false}, Way{"rootless", false}, Way{"rootful", true},
                                           Way{"rootless", true}),
                         [](const auto& info) { return info.param.name(); });

}  // namespace
}  // namespace podman

// Exits 77, which CTest counts as a skip, when the start script found that
// Podman cannot run on this machine; its reason is in PODMAN_DIR/skipped.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (podman::podman_dir().empty()) {
    std::cerr << "PODMAN_DIR is not set; run these tests through ctest\n";
    return 1;
  }
  std::ifstream skipped(podman::podman_dir() + "/skipped");
  std::string reason;
  if (skipped && std::getline(skipped, reason)) {
    std::cout << "Podman tests skipped: " << reason << "\n";
    return 77;
  }
  // Port 3000 of a network of this process's own; the engines are reached by
  // their sockets and the wrapper's namespaces, never over the network.
  e2e::PrivateNetwork network = e2e::enter_private_network();
  if (!network.entered || network.broken) {
    std::cerr << "no network namespace of the tests' own: " << network.why << "\n";
    return 1;
  }
  for (const char* name : {"DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_HOST"}) ::unsetenv(name);
  return RUN_ALL_TESTS();
}
