// The real binary on port 3000 with the real docker CLI and a private
// container engine (scripts/engine/start.sh): what the service makes of
// what a real engine holds and answers, on its socket and from afar over TLS
// and ssh.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "e2e/service.hpp"
#include "support/wait_until.hpp"

namespace engine {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The private engine's directory, as the start script was given it.
std::string engine_dir() { return test_support::env_or("ENGINE_DIR", ""); }
// Its address, which the start script writes: the socket lives in a short
// folder of its own, so that its path fits however deep the tree lies.
std::string engine_host() {
  std::ifstream in(engine_dir() + "/docker-host");
  std::string host;
  std::getline(in, host);
  return host;
}

// The caller's PATH without the fake docker CLI's directory, so the real one
// answers both the tests and the service.
std::string real_path() {
  const std::string fake = test_support::env_or("FAKE_BIN", "");
  std::string path = test_support::env_or("PATH", "/usr/bin:/bin");
  std::string out;
  std::istringstream in(path);
  for (std::string dir; std::getline(in, dir, ':');) {
    bool is_fake = (!fake.empty() && dir == fake) || dir.ends_with("/tests/fake");
    if (is_fake || dir.empty()) continue;
    out += (out.empty() ? "" : ":") + dir;
  }
  return out;
}

struct Answer {
  int code = -1;
  std::string out;  // standard output and standard error together
};

// Runs the real docker against the private engine, with no shell in between.
Answer docker(std::vector<std::string> args) {
  args.insert(args.begin(), {"docker", "-H", engine_host()});
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("docker", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Answer r;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Asks docker until its answer matches, for up to 30 seconds; returns the last answer.
std::string await(const std::vector<std::string>& args, const std::regex& want) {
  std::string last;
  [[maybe_unused]] const bool matched = test_support::wait_until(
      "the docker CLI's answer to match",
      [&] {
        last = docker(args).out;
        return std::regex_search(last, want);
      },
      std::chrono::seconds(30));
  return last;
}

void remove_all_containers() {
  std::istringstream ids(docker({"container", "ls", "-aq"}).out);
  std::vector<std::string> args = {"container", "rm", "-f"};
  for (std::string id; ids >> id;) args.push_back(id);
  if (args.size() > 3) docker(args);
}

// The service runs the real docker, which finds the engine by DOCKER_HOST.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Answer info = docker({"info", "--format", "{{.ServerVersion}}"});
    ASSERT_EQ(info.code, 0) << "the private engine does not answer at " << engine_host() << ": " << info.out;
    remove_all_containers();
    ASSERT_EQ(service.start(), "");
  }
  void TearDown() override { remove_all_containers(); }

  e2e::Service service{Env{{"PATH", real_path()}, {"DOCKER_HOST", engine_host()}}};
};

TEST_F(EngineTest, EmptyEngineListsNull) {
  auto r = e2e::get("/service");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
}

TEST_F(EngineTest, ExtensionRunsTheContainerOnceAndTheServiceGoesOn) {
  auto created = e2e::post("/extension");
  ASSERT_TRUE(created.complete);
  ASSERT_EQ(created.status, 200) << created.body << service.err();
  ASSERT_TRUE(std::regex_match(created.body, std::regex("[0-9a-f]{64}\n"))) << created.body;

  // The id is the engine's own, and the container ran to its end.
  Answer id = docker({"container", "inspect", "--format", "{{.Id}}", "TempContainer"});
  EXPECT_EQ(id.out, created.body);
  EXPECT_EQ(await({"container", "inspect", "--format", "{{.State.Status}} {{.State.ExitCode}}", "TempContainer"},
                  std::regex("^exited 0\n$")),
            "exited 0\n");
  EXPECT_EQ(docker({"container", "logs", "TempContainer"}).out, "Hello from Docker!\n");

  EXPECT_EQ(e2e::get("/service").body, R"([{"image":"hello-world","name":"TempContainer"}])");

  // The name is taken now: the engine refuses, the client hears the status
  // and the docker CLI's reason, and the service stays up with the first container
  // untouched.
  auto again = e2e::post("/extension");
  ASSERT_TRUE(again.complete);
  EXPECT_EQ(again.status, 500);
  const std::string taken_by = created.body.substr(0, 64);
  const std::string conflict =
      "docker: Error response from daemon: Conflict. The container name \"/TempContainer\" is already in use "
      "by container \"" +
      taken_by + "\".";
  EXPECT_EQ(again.body.substr(0, 16 + conflict.size()), "exit status 125\n" + conflict) << again.body;
  EXPECT_EQ(again.body.back(), '\n');
  EXPECT_EQ(e2e::get("/service").body, R"([{"image":"hello-world","name":"TempContainer"}])");
  EXPECT_EQ(docker({"container", "ls", "-a", "--format", "{{.Names}}"}).out, "TempContainer\n");
  // The stamped line as before, and the docker CLI's message indented below it.
  std::string err = service.err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(\d\d:\d\d:\d\d exit status 125\n(.*)\n)"))) << err;
  EXPECT_EQ(m[1].str().substr(0, 2 + conflict.size()), "  " + conflict);
}

TEST_F(EngineTest, ListingShowsEveryContainerInAnyStateOnceByItsOwnName) {
  ASSERT_EQ(docker({"image", "tag", "hello-world", "other-image:v2"}).code, 0);
  ASSERT_EQ(docker({"container", "create", "--name", "never-started", "hello-world"}).code, 0);
  ASSERT_EQ(docker({"container", "run", "-d", "--name", "web", "other-image:v2", "/hello", "wait"}).code, 0);
  // The link gives "web" a second name in the engine, "linker/db".
  ASSERT_EQ(
      docker({"container", "run", "-d", "--name", "linker", "--link", "web:db", "hello-world", "/hello", "wait"}).code,
      0);
  ASSERT_EQ(e2e::post("/extension").status, 200);
  await({"container", "inspect", "--format", "{{.State.Status}}", "TempContainer"}, std::regex("^exited\n$"));

  Answer states = docker({"container", "ls", "-a", "--format", "{{.Names}} {{.State}}"});
  EXPECT_EQ(states.out, "TempContainer exited\nlinker running\nweb running\nnever-started created\n");
  Answer all_names = docker({"container", "ls", "--no-trunc", "--format", "{{.Names}}", "--filter", "name=^web$"});
  EXPECT_EQ(all_names.out, "linker/db,web\n");

  // The docker CLI lists each container under its own name alone (the link name is
  // left out unless --no-trunc is given), newest first.
  EXPECT_EQ(e2e::get("/service").body, R"([{"image":"hello-world","name":"TempContainer"},)"
                                       R"({"image":"hello-world","name":"linker"},)"
                                       R"({"image":"other-image:v2","name":"web"},)"
                                       R"({"image":"hello-world","name":"never-started"}])");
}

// The first line of a file that the start script left in the engine's
// directory, such as a port number; empty when there is none.
std::string engine_file(const std::string& relative) {
  std::ifstream in(engine_dir() + "/" + relative);
  std::string line;
  std::getline(in, line);
  return line;
}

// A 500 from a failed tool run: the error text and a line feed, then, where the
// service passes the docker CLI's standard error on, a message that names one of
// the causes.
void expect_tool_failure(const test_support::ParsedResponse& r, const std::string& error,
                         std::initializer_list<std::string_view> causes) {
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 500);
  ASSERT_TRUE(r.body.starts_with(error + "\n")) << r.body;
  if (r.body.size() > error.size() + 1) {
    bool named = false;
    for (std::string_view cause : causes) named = named || r.body.find(cause) != std::string::npos;
    EXPECT_TRUE(named) << r.body;
  }
}

// The settings that aim the docker CLI at the private engine from afar.
struct Remote {
  Env env;
};

Remote over_tls(const std::string& client) {
  return {{{"PATH", real_path()},
           {"DOCKER_HOST", "tcp://127.0.0.1:" + engine_file("tls/port")},
           {"DOCKER_TLS_VERIFY", "1"},
           {"DOCKER_CERT_PATH", engine_dir() + "/tls/" + client}}};
}

// ssh takes its key and known_hosts from the passwd home, so the start
// script's ssh, first on PATH, names the run's own.
Remote over_ssh() {
  return {{{"PATH", engine_dir() + "/ssh/bin:" + real_path()},
           {"DOCKER_HOST", "ssh://root@127.0.0.1:" + engine_file("ssh/port")}}};
}

// The service with DOCKER_HOST on a remote form of the private engine lists
// and starts that engine's containers, as it does on the local socket.
class RemoteEngineTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_EQ(docker({"info", "--format", "{{.ServerVersion}}"}).code, 0) << "the private engine does not answer";
    remove_all_containers();
  }
  void TearDown() override { remove_all_containers(); }

  Remote remote() const { return GetParam() == "tls" ? over_tls("client") : over_ssh(); }
};

TEST_P(RemoteEngineTest, ListsAndStartsTheEnginesContainers) {
  ASSERT_NE(engine_file(GetParam() + "/port"), "") << "the start script left no port for " << GetParam();
  Remote r = remote();
  ASSERT_EQ(docker({"container", "create", "--name", "made-locally", "hello-world"}).code, 0);
  e2e::Service service(r.env);
  ASSERT_EQ(service.start(), "");

  EXPECT_EQ(e2e::get("/service").body, R"([{"image":"hello-world","name":"made-locally"}])") << service.err();
  auto created = e2e::post("/extension");
  ASSERT_TRUE(created.complete);
  ASSERT_EQ(created.status, 200) << created.body << service.err();
  ASSERT_TRUE(std::regex_match(created.body, std::regex("[0-9a-f]{64}\n"))) << created.body;
  // The container the service started over the wire is the engine's own.
  EXPECT_EQ(docker({"container", "inspect", "--format", "{{.Id}}", "TempContainer"}).out, created.body);
  EXPECT_EQ(e2e::get("/service").body,
            R"([{"image":"hello-world","name":"TempContainer"},{"image":"hello-world","name":"made-locally"}])");
  // The engine's refusal of a second TempContainer travels back as well.
  expect_tool_failure(e2e::post("/extension"), "exit status 125", {"already in use"});
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteEngineTest, ::testing::Values("tls", "ssh"),
                         [](const auto& info) { return info.param; });

// The engine demands a client certificate of its own CA: one of another CA
// gets nothing listed and nothing started, and the service goes on.
TEST(RemoteEngineRefuses, ClientCertificateOfAnotherCa) {
  remove_all_containers();
  e2e::Service service(over_tls("other-ca").env);
  ASSERT_EQ(service.start(), "");
  // With TLS 1.3 the engine refuses the client's certificate after the docker CLI
  // has finished its side of the handshake, so the docker CLI reports either the
  // alert or the reset (or broken pipe) that follows it, whichever it meets
  // first.
  const std::initializer_list<std::string_view> refused = {"bad certificate", "connection reset by peer",
                                                           "broken pipe"};
  expect_tool_failure(e2e::get("/service"), "exit status 1", refused);
  expect_tool_failure(e2e::post("/extension"), "exit status 125", refused);
  EXPECT_EQ(docker({"container", "ls", "-aq"}).out, "");
  EXPECT_EQ(e2e::get("/nowhere").status, 404);
}

// An sshd whose host key is not in known_hosts is never trusted: the docker CLI
// fails before it sends anything.
TEST(RemoteEngineRefuses, SshHostNotInKnownHosts) {
  remove_all_containers();
  test_support::TempDir client;
  std::string real_ssh;
  std::istringstream dirs(real_path());
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((dir + "/ssh").c_str(), X_OK) == 0) {
      real_ssh = dir + "/ssh";
      break;
    }
  }
  ASSERT_FALSE(real_ssh.empty()) << "no ssh on PATH";
  std::string config =
      client.write("config", "Host *\n  IdentityFile " + engine_dir() +
                                 "/ssh/id_ed25519\n"
                                 "  IdentitiesOnly yes\n  UserKnownHostsFile " +
                                 client.path() +
                                 "/known_hosts\n"
                                 "  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n  BatchMode yes\n");
  client.write("known_hosts", "");
  std::string wrapper = client.write("bin/ssh", "#!/bin/sh\nexec " + real_ssh + " -F " + config + " \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  e2e::Service service(Env{{"PATH", client.path() + "/bin:" + real_path()},
                           {"DOCKER_HOST", "ssh://root@127.0.0.1:" + engine_file("ssh/port")}});
  ASSERT_EQ(service.start(), "");
  expect_tool_failure(e2e::get("/service"), "exit status 1", {"Host key verification failed"});
  expect_tool_failure(e2e::post("/extension"), "exit status 125", {"Host key verification failed"});
  EXPECT_EQ(docker({"container", "ls", "-aq"}).out, "");
}

TEST(EngineUnreachable, EachRouteAnswersTheToolsStatusAndTheServiceGoesOn) {
  test_support::TempDir nowhere;
  e2e::Service service(Env{{"PATH", real_path()}, {"DOCKER_HOST", "unix://" + nowhere.path() + "/docker.sock"}});
  ASSERT_EQ(service.start(), "");
  // Without a daemon, "container ls" fails with 1 and "container run" with
  // 125, its status for errors of its own.
  struct Case {
    bool create;
    std::string body;
  };
  // The docker CLI's reason follows the status.
  const std::string reason = "Cannot connect to the Docker daemon at unix://" + nowhere.path() + "/docker.sock.";
  for (const Case& c : std::vector<Case>{{false, "exit status 1\n"}, {true, "exit status 125\n"}}) {
    SCOPED_TRACE(c.create ? "POST /extension" : "GET /service");
    auto r = c.create ? e2e::post("/extension") : e2e::get("/service");
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
    EXPECT_NE(r.body.find(reason, c.body.size()), std::string::npos) << r.body;
    EXPECT_EQ(r.body.back(), '\n');
  }
  EXPECT_EQ(e2e::get("/nowhere").status, 404);
}

}  // namespace
}  // namespace engine

// Exits 77, which CTest counts as a skip, when the start script found that
// the engine cannot run on this machine; its reason is in ENGINE_DIR/skipped.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (engine::engine_dir().empty()) {
    std::cerr << "ENGINE_DIR is not set; run these tests through ctest\n";
    return 1;
  }
  std::ifstream skipped(engine::engine_dir() + "/skipped");
  std::string reason;
  if (skipped && std::getline(skipped, reason)) {
    std::cout << "engine tests skipped: " << reason << "\n";
    return 77;
  }
  // Settings that would aim the docker CLI at another engine go; DOCKER_HOST is set per run.
  for (const char* name : {"DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_HOST"}) ::unsetenv(name);
  return RUN_ALL_TESTS();
}
