// The real binary with a log reader that stops reading: the loops go on
// serving what needs no log line and still take the stop signals; requests
// whose line does not fit wait, and once the reader reads again every line
// is there, in order.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <chrono>

#include "e2e/checks.hpp"
#include "e2e/service.hpp"

namespace e2e {
namespace {

constexpr const char* stall_report = "http: standard output has not been read for 5 s; requests wait for it";

bool refused() { return !test_support::RawClient(Service::port).connected(); }

// The pipe that is the service's standard output.
class LogPipe {
 public:
  LogPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
      ::fcntl(write_, F_SETPIPE_SZ, 64 * 1024);
    }
  }
  ~LogPipe() {
    close_write_end();
    if (read_ >= 0) ::close(read_);
  }
  int write_end() const { return write_; }
  void close_write_end() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  // Everything until the service's end closes the pipe.
  std::string read_to_end() const {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Far more requests, pipelined on one connection, than the log lines that
// the pipe and the console's queue hold together.
constexpr int pipelined = 8000;

std::string pipelined_requests() {
  std::string out;
  for (int i = 0; i < pipelined; ++i) {
    out += "GET /nowhere/" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost:3000\r\n\r\n";
  }
  return out;
}

// The numbers N of the "GET /nowhere/N" log lines, in their order.
std::vector<int> nowhere_numbers(const std::string& log) {
  static const std::regex line(R"(\[service\] \S+ \| 404 \| \t *\S+ \| localhost:3000 \| GET /nowhere/(\d+))");
  std::vector<int> out;
  std::istringstream in(log);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) out.push_back(std::stoi(m[1]));
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::vector<int> first_numbers(int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(i);
  return out;
}

// A service whose log reader has stopped: its queue is full and it has said
// so on standard error.
struct Stalled {
  LogPipe log;
  Service service;
  std::unique_ptr<test_support::RawClient> flood;
  std::thread sender;
  std::thread receiver;
  std::string answers;

  ~Stalled() {
    // A test that failed part way ends the service, and with it the client.
    service.stop();
    answered();
  }
  void start() {
    service.dir().write("public/hello.txt", "hello\n");
    service.output_to(log.write_end());
    ASSERT_EQ(service.start(), "");
    // The service holds the only write end now: the pipe ends with it.
    log.close_write_end();
    flood = std::make_unique<test_support::RawClient>(Service::port);
    ASSERT_TRUE(flood->connected());
    sender = std::thread([this] { flood->send(pipelined_requests()); });
    receiver = std::thread([this] { answers = flood->read_all(); });
    ASSERT_TRUE(test_support::wait_until("the stall on standard error",
                                         [&] { return service.err().find(stall_report) != std::string::npos; }))
        << "no stall was told; standard error: " << service.err();
  }
  // The pipelined answers, once the service has closed the connection.
  int answered() {
    if (sender.joinable()) sender.join();
    if (receiver.joinable()) receiver.join();
    return static_cast<int>(count_of(answers, "HTTP/1.1 404 Not Found\r\n"));
  }
};

TEST(StalledOutput, TheLoopsServeAndStopWhileTheReaderStallsAndNoLineIsLost) {
  Stalled s;
  ASSERT_NO_FATAL_FAILURE(s.start());

  // What writes no log line is still answered, on many connections.
  for (int i = 0; i < 24; ++i) {
    test_support::ParsedResponse options = request("OPTIONS * HTTP/1.1\r\nHost: localhost:3000\r\n\r\n");
    ASSERT_EQ(options.status, 200) << options.raw;
  }
  // A file and a listing wait for room for their lines. Each follows an
  // OPTIONS * on its connection, so that its answer shows the request has
  // started.
  test_support::RawClient file(Service::port);
  test_support::RawClient listing(Service::port);
  for (const auto& [client, target] : {std::pair{&file, "/hello.txt"}, std::pair{&listing, "/service"}}) {
    client->send(std::string("OPTIONS * HTTP/1.1\r\nHost: localhost:3000\r\n\r\nGET ") + target +
                 " HTTP/1.1\r\nHost: localhost:3000\r\n\r\n");
    ASSERT_EQ(test_support::read_response(client->fd()).status, 200) << target;
  }

  // Every loop takes the stop: the listening socket closes only then.
  ::kill(s.service.pid(), SIGTERM);
  EXPECT_TRUE(test_support::wait_until("the listener to close", refused)) << "still accepting after the stop signal";
  // The reader reads again: the requests end and the process exits within
  // the grace.
  const std::string log = s.log.read_to_end();
  EXPECT_EQ(s.service.wait_exit(25), 0);

  const test_support::ParsedResponse file_answer = test_support::read_response(file.fd());
  EXPECT_EQ(file_answer.status, 200) << file_answer.raw;
  EXPECT_EQ(file_answer.body, "hello\n");
  const test_support::ParsedResponse listing_answer = test_support::read_response(listing.fd());
  EXPECT_EQ(listing_answer.status, 200) << listing_answer.raw;
  const int answered = s.answered();
  // An answer goes out once its line is in the pipe: about 700 fit there.
  EXPECT_GT(answered, 500) << "too few answers before the stall";
  EXPECT_LT(answered, pipelined) << "the log never filled";
  // Each answered request has its line, whole and in the order served.
  EXPECT_EQ(nowhere_numbers(log), first_numbers(answered));
  EXPECT_EQ(count_of(log, "| GET /hello.txt\n"), 1u);
  EXPECT_EQ(count_of(log, "| GET /service\n"), 1u);
  EXPECT_EQ(count_of(s.service.err(), stall_report), 1u) << s.service.err();
}

TEST(StalledOutput, ASecondSignalCutsWhatWaitsForAReaderThatNeverReads) {
  Stalled s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ::kill(s.service.pid(), SIGTERM);
  EXPECT_TRUE(test_support::wait_until("the listener to close", refused)) << "still accepting after the stop signal";
  ::kill(s.service.pid(), SIGTERM);
  EXPECT_EQ(s.service.wait_exit(10), 1);
  EXPECT_NE(s.service.err().find("shutdown: cut 1 request in progress\n"), std::string::npos) << s.service.err();

  // What reached the pipe is the first lines, in order; the last may have
  // been cut part way.
  std::string log = s.log.read_to_end();
  log.erase(log.rfind('\n') + 1);
  const std::vector<int> numbers = nowhere_numbers(log);
  EXPECT_EQ(numbers, first_numbers(static_cast<int>(numbers.size())));
  EXPECT_GT(numbers.size(), 500u);
  EXPECT_LE(static_cast<int>(numbers.size()), s.answered());
}

// A reader that never comes back: each answer went out only once its line
// was in the pipe, and five seconds into the stop the process gives up on
// the reader, says what it cut and what it could not write, and exits 1.
TEST(StalledOutput, AReaderGoneForGoodIsGivenUpFiveSecondsIntoTheStopAndNoAnswerLacksItsLine) {
  Stalled s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  const auto stopped = std::chrono::steady_clock::now();
  ::kill(s.service.pid(), SIGTERM);
  ASSERT_EQ(s.service.wait_exit(20), 1) << s.service.err();
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5)) << "the reader had no grace";

  static const std::regex given_up(
      R"(shutdown: standard output has taken nothing for 5 s; cut 1 request in progress, (\d+) log lines? not written)");
  std::smatch m;
  const std::vector<std::string> said = stamped_texts(s.service.err());
  ASSERT_EQ(said.size(), 2u) << s.service.err();
  EXPECT_EQ(said[0], stall_report);
  ASSERT_TRUE(std::regex_match(said[1], m, given_up)) << said[1];
  EXPECT_GE(std::stoi(m[1]), 1);

  std::string log = s.log.read_to_end();
  log.erase(log.rfind('\n') + 1);
  const std::vector<int> numbers = nowhere_numbers(log);
  const int answered = s.answered();
  EXPECT_GT(answered, 500);
  EXPECT_EQ(numbers, first_numbers(static_cast<int>(numbers.size())));
  EXPECT_GE(static_cast<int>(numbers.size()), answered) << "answers went out before their lines were written";
}

}  // namespace
}  // namespace e2e
