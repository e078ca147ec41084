#pragma once

// What the end-to-end tests check alike: a condition that comes true in its
// own time, and the service's stamped diagnostic lines.

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/wire_check.hpp"
#include "support/raw_client.hpp"

namespace e2e {

// Polls check every 20 ms until it holds or limit has passed; true when it
// held.
template <typename Check>
bool eventually(Check check, std::chrono::milliseconds limit = std::chrono::seconds{20}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
  }
  return true;
}

// The texts of the lines in err that start with the date and time stamp,
// without the stamp.
inline std::vector<std::string> stamped_texts(const std::string& err) {
  static const std::regex stamped_line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, stamped_line)) out.push_back(m[1]);
  }
  return out;
}

// Reads until what c received holds n complete responses, as the
// independent wire reader counts them; false when the time runs out first.
inline bool read_responses_until(test_support::RawClient& c, std::size_t n,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return c.read_until([n](const std::string& bytes) { return wire::read_responses(bytes).complete_count() >= n; },
                      limit);
}

}  // namespace e2e
