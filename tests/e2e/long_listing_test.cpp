// The real binary with its standard output a regular file, as a shell's
// `> log` or a unit's StandardOutput=append: gives it. Long listings asked for
// at once each log a line far larger than the console's queue holds, and
// every answer still ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/checks.hpp"
#include "e2e/service.hpp"
#include "fuzz/wire_check.hpp"
#include "support/raw_client.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(LongListings, ConcurrentListingsLoggedToAFileAllReachTheirLastChunk) {
  // Ten thousand containers: about 900 KB of JSON in each answer, and the
  // same again in the log.
  test_support::TempDir files;
  std::string listing;
  std::string json = "[";
  for (int i = 0; i < 10'000; ++i) {
    const std::string n = std::to_string(i);
    listing += "'registry.example/team/image-" + n + ":1.0 container-name-" + n + "-x'\n";
    if (json.size() > 1) json += ',';
    json += R"({"image":"registry.example/team/image-)" + n + R"(:1.0","name":"container-name-)" + n + R"(-x"})";
  }
  json += "]";
  ASSERT_GT(json.size(), 750'000u);
  // The service's standard output is the file that out() reads.
  Service service{{{"FAKE_DOCKER_OUTPUT", files.write("listing", listing)}}};
  ASSERT_EQ(service.start(), "");

  constexpr int clients = 6;
  constexpr int rounds = 30;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> received(clients);
    std::vector<int> ended(clients, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        test_support::RawClient client(Service::port);
        client.send("GET /service HTTP/1.1\r\nHost: localhost:3000\r\n\r\n");
        // The last chunk of the answer; the connection stays open, so only
        // that chunk shows that the answer is whole.
        ended[c] = client.read_until([](const std::string& bytes) { return bytes.ends_with("]\r\n0\r\n\r\n"); }, 20s);
        received[c] = client.received();
      });
    }
    for (std::thread& t : threads) t.join();
    for (int c = 0; c < clients; ++c) {
      SCOPED_TRACE("client " + std::to_string(c));
      ASSERT_TRUE(ended[c]) << "the answer never ended; " << received[c].size() << " bytes came";
      const wire::Reading answer = wire::read_responses(received[c]);
      ASSERT_EQ(answer.error, "");
      ASSERT_EQ(answer.complete_count(), 1u);
      EXPECT_EQ(answer.responses[0].status, 200);
      EXPECT_TRUE(answer.responses[0].body == json) << answer.responses[0].body.size() << " bytes";
    }
  }
  // Each answer's log line and listing are in the file.
  EXPECT_TRUE(test_support::wait_until("the log line of every listing", [&] {
    return count_of(service.out(), "| GET /service\n") == clients * rounds;
  }));
  EXPECT_EQ(count_of(service.out(), json + "\n"), static_cast<std::size_t>(clients * rounds));
}

}  // namespace
}  // namespace e2e
