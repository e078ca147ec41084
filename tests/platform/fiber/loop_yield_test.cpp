// Long work on a fiber takes turns with the other connections of its
// event loop: a request that arrives while a long list is read or encoded is
// answered before that work ends, and the work's result is the same.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "containermgmt/manager.hpp"
#include "platform/fiber/ready_wait.hpp"
#include "platform/http/server.hpp"
#include "support/test_support.hpp"

namespace {

using containermgnt::Container;
using platform::Request;
using platform::ResponseWriter;
using test_support::RawClient;

// Enough records for the work to take many turns.
constexpr std::size_t record_count = 100'000;

// Records with bytes that need escaping now and then.
std::vector<Container> records() {
  std::vector<Container> out;
  out.reserve(record_count);
  for (std::size_t i = 0; i < record_count; ++i) {
    out.push_back({"image-" + std::to_string(i) + (i % 5 == 0 ? "<&>" : ""), "c\"" + std::to_string(i)});
  }
  return out;
}

// The JSON form of records(), written out by hand.
std::string records_json() {
  std::string out = "[";
  for (std::size_t i = 0; i < record_count; ++i) {
    if (i > 0) out.push_back(',');
    out.append(R"({"image":"image-)").append(std::to_string(i));
    if (i % 5 == 0) out.append(R"(\u003c\u0026\u003e)");
    out.append(R"(","name":"c\")").append(std::to_string(i)).append(R"("})");
  }
  return out.append("]");
}

// The output of `docker container ls` for records(), with an empty line and a line
// without a blank, which are no records, now and then.
std::string records_listing() {
  std::string out;
  for (const Container& c : records()) {
    out.append("'").append(c.Image).append(" ").append(c.Name).append("'\n");
    if (c.Name.ends_with("000")) out.append("\n'no-blank'\n");
  }
  return out;
}

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"; }

TEST(LoopYield, LongWorkLetsTheLoopServeARequestThatArrivedMeanwhile) {
  const std::vector<Container> list = records();
  const std::string json = records_json();
  const std::string listing = records_listing();
  struct Case {
    std::string label;
    std::function<bool()> work;  // true when its result is right
  };
  const std::vector<Case> cases = {
      {"encoding records", [&] { return containermgnt::EncodeContainers(list) == json; }},
      {"reading the output of docker container ls", [&] { return containermgnt::ParseContainerList(listing) == list; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::promise<void> started;
    std::promise<void> quick_sent;
    std::shared_future<void> quick_is_sent = quick_sent.get_future().share();
    std::atomic<bool> quick_ran{false};
    bool quick_ran_first = false;
    bool right = false;
    platform::http::HttpServer server(
        [&](ResponseWriter& w, Request& r) {
          if (r.path == "/quick") {
            quick_ran = true;
            w.write("quick");
            return;
          }
          started.set_value();
          // The quick request is in the kernel before the work starts, so
          // only a turn taken during the work can serve it first.
          quick_is_sent.wait();
          right = c.work();
          quick_ran_first = quick_ran.load();
          w.write("long");
        },
        1);
    ASSERT_EQ(server.listen(0), "");
    std::thread serving([&] { server.serve(); });

    RawClient long_client(server.port());
    long_client.send(get("/long"));
    started.get_future().wait();
    RawClient quick_client(server.port());
    quick_client.send(get("/quick"));
    quick_sent.set_value();

    EXPECT_EQ(test_support::read_response(quick_client.fd()).body, "quick");
    EXPECT_EQ(test_support::read_response(long_client.fd()).body, "long");
    server.stop();
    serving.join();
    EXPECT_TRUE(quick_ran_first) << "the loop served nothing else during the work";
    EXPECT_TRUE(right);
  }
}

// Off a fiber there is nothing else to run: the work goes on at once.
TEST(LoopYield, OffALoopTheWorkRunsThrough) {
  EXPECT_EQ(containermgnt::EncodeContainers(records()), records_json());
  EXPECT_EQ(containermgnt::ParseContainerList(records_listing()), records());
}

}  // namespace
