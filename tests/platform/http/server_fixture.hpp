/*
 * Runs a real HTTP server on a loopback port for each test and gives it one handler whose path and
 * query choose what it does. A test sends raw bytes through a client socket, the server's thread
 * calls the handler, and the test compares the bytes that come back. The handler and the test
 * share counters and promises, so a test can also see how often the handler ran. Set-up listens
 * before it starts the serving thread; tear-down stops the server, joins the thread and only then
 * reads its result.
 */
#pragma once

// The server fixture and helpers that the server's tests share.

#include "platform/http/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fiber/ready_wait.hpp"
#include "platform/http/wire/request_head.hpp"
#include "support/test_support.hpp"

namespace server_test {

using platform::Request;
using platform::ResponseWriter;
using platform::http::head_limit;
using platform::http::reply_400;
using platform::http::reply_431;
using platform::http::reply_501;
using platform::http::reply_505;
using test_support::ParsedResponse;
using test_support::RawClient;

// The number after "name=" in a query such as "n=12&x=y".
inline std::uint64_t query_number(const Request& r, const std::string& name) {
  // The search is for the text "name=" and takes the first match, so a parameter's name must not
  // be the end of an earlier one's. In "n=12&x=y" the number ends at the '&' and gives 12; a
  // missing name gives 0, the same as an explicit 0.
  std::string key = name + "=";
  auto at = r.query.find(key);
  if (at == std::string::npos) return 0;
  return std::stoull(r.query.substr(at + key.size()));
}

inline std::string text_of_size(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Bytes that are not all text, so that a mix-up of offsets shows.
inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The values repeat every 251 bytes, a prime, so data shifted by a power of two, such as a
  // buffer's size, does not match itself.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 % 251);
  return s;
}

// True when text has the shape: in it, 'A' stands for an upper-case letter,
// 'a' for a lower-case one, '0' for a digit; other characters for themselves.
inline bool has_shape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char t = text[i];
    bool ok = shape[i] == 'A'   ? (t >= 'A' && t <= 'Z')
              : shape[i] == 'a' ? (t >= 'a' && t <= 'z')
              : shape[i] == '0' ? (t >= '0' && t <= '9')
                                : t == shape[i];
    if (!ok) return false;
  }
  return true;
}

inline const char* form_name(platform::TargetForm f) {
  switch (f) {
    case platform::TargetForm::origin: return "origin";
    case platform::TargetForm::absolute: return "absolute";
    case platform::TargetForm::authority: return "authority";
    case platform::TargetForm::asterisk: return "asterisk";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

// The handler of every test: the path picks the behaviour.
struct Routes {
  // Atomic because the server's side writes these while the test's thread reads them.
  std::atomic<int> calls{0};
  std::atomic<int> skipped_whole{0};
  std::atomic<bool> flood_saw_error{false};
  // A promise can be set once only, so a test may ask for /flood once, and for signal=1 once.
  std::promise<void> flood_done;
  std::promise<void> first_mebibyte_read;
  std::string file_dir;

  void handle(ResponseWriter& w, Request& r) {
    // Counted before the path is looked at, so a count of 0 proves that the server answered
    // without the handler.
    ++calls;
    const std::string& p = r.path;
    if (p == "/text") {
      w.write(text_of_size(query_number(r, "n")));
    } else if (p == "/pieces") {
      // n bytes in writes of 100.
      std::string all = text_of_size(query_number(r, "n"));
      // The last write is cut to what is left: n=2048 makes 20 writes of 100 bytes and one of 48.
      for (std::size_t i = 0; i < all.size(); i += 100) w.write(std::string_view(all).substr(i, 100));
    } else if (p == "/typed") {
      w.header().set("Content-Type", "application/json");
      w.write("{\"a\":1}");
    } else if (p == "/html") {
      w.write("<html><body>hi</body></html>");
    } else if (p == "/length") {
      w.header().set("Content-Length", std::to_string(query_number(r, "n")));
      std::string all = text_of_size(query_number(r, "write"));
      // Two writes, so that the length set above has to hold across them; write=10 sends 5 bytes
      // and 5.
      w.write(std::string_view(all).substr(0, all.size() / 2));
      w.write(std::string_view(all).substr(all.size() / 2));
    } else if (p == "/status") {
      w.write_header(static_cast<int>(query_number(r, "code")));
      // For 204 and 304 these bytes must be kept off the connection, or the client would take them
      // for the start of the next answer.
      w.write("must not be sent");
    } else if (p == "/count") {
      // Reads the body in pieces (of "piece" bytes, else 64 KiB); answers
      // with its size and a checksum.
      const std::uint64_t piece = query_number(r, "piece");
      // An absent piece reads as 0, and a buffer of 0 bytes could not tell the end of the body
      // from a full read.
      std::vector<char> buf(piece > 0 ? piece : 64 * 1024);
      std::uint64_t total = 0;
      std::uint32_t sum = 0;
      bool told = false;
      for (;;) {
        std::size_t n = r.body->read(buf.data(), buf.size());
        if (n == 0) break;
        // The sum depends on the order of the bytes and wraps at 32 bits; tests compute the same
        // one over what they sent. The cast keeps bytes above 127 from counting as negative.
        for (std::size_t i = 0; i < n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
        total += n;
        if (!told && total >= (1u << 20) && query_number(r, "signal") == 1) {
          told = true;
          first_mebibyte_read.set_value();
        }
      }
      w.write(std::to_string(total) + " " + std::to_string(sum));
    } else if (p == "/ignore") {
      w.write("ok");
    } else if (p == "/skip") {
      // Wants no body: drops it whole before acting, and acts only on one
      // that could be read to its end.
      if (r.body->skip_rest()) {
        // Raised before the answer is written, so a client that has read "acted" finds the count
        // already changed.
        ++skipped_whole;
        w.write("acted");
      }
    } else if (p == "/file") {
      std::string path = file_dir + "/f" + std::to_string(query_number(r, "size"));
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (query_number(r, "length") == 1) w.header().set("Content-Length", std::to_string(query_number(r, "size")));
      w.send_file(fd, 0, query_number(r, "size"));
      ::close(fd);
    } else if (p == "/flood") {
      std::string piece(64 * 1024, 'f');
      // 16384 writes of 64 KiB make one gibibyte, far more than socket buffers take in, so a
      // client that stops reading is noticed here.
      for (int i = 0; i < 16 * 1024; ++i) {
        if (w.write(piece).error) {
          flood_saw_error = true;
          break;
        }
      }
      // Set after the loop, so whoever waits for it then reads the final value of flood_saw_error.
      flood_done.set_value();
    } else if (p == "/throw") {
      throw std::runtime_error("handler failed");
    } else {
      echo(w, r);
    }
  }

  // Any other path: the request as the handler sees it.
  static void echo(ResponseWriter& w, Request& r) {
    std::ostringstream out;
    out << "method=" << r.method << "\npath=" << r.path << "\nquery=" << r.query << "\nhas_query=" << r.has_query
        << "\nhost=" << r.host << "\nauthority=" << r.authority << "\nscheme=" << r.scheme
        << "\nform=" << form_name(r.form) << "\nversion=" << r.version << "\nremote=" << r.remote_address << "\n";
    // Only the size of a value is echoed, which keeps the answer small when a test sends a field
    // of hundreds of thousands of bytes.
    for (const auto& f : r.headers) out << "field:" << f.name << "=" << f.value.size() << "\n";
    w.write(out.str());
  }
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_.file_dir = files_.path();
    server_ =
        std::make_unique<platform::http::HttpServer>([this](ResponseWriter& w, Request& r) { routes_.handle(w, r); });
    // Port 0 lets the system pick a free one. A failure here returns before the thread starts,
    // which is why TearDown asks whether it is joinable.
    ASSERT_EQ(server_->listen(0), "");
    serving_ = std::thread([this] { serve_result_ = server_->serve(); });
  }

  void TearDown() override {
    server_->stop();
    // The join comes before the check because the serving thread writes serve_result_ as its last
    // step.
    if (serving_.joinable()) serving_.join();
    EXPECT_EQ(serve_result_, "");
  }

  std::uint16_t port() const { return server_->port(); }

  // One request on a fresh connection, read until the server closes.
  std::string exchange(std::string_view bytes) {
    // The request must make the server close, by "Connection: close" or by being refused;
    // otherwise the read goes on waiting.
    RawClient c(port());
    c.send(bytes);
    return c.read_all();
  }

  // Declared before server_ and so destroyed after it: the server's handler refers to this member.
  Routes routes_;
  test_support::TempDir files_;
  std::unique_ptr<platform::http::HttpServer> server_;
  std::thread serving_;
  std::string serve_result_;
};

// Each line in extra must bring its own CRLF, since the blank line that ends the head follows
// directly.
inline std::string get(std::string_view target, std::string_view version = "1.1", std::string_view extra = "") {
  std::string r = "GET ";
  r.append(target).append(" HTTP/").append(version).append("\r\nHost: test\r\n").append(extra).append("\r\n");
  return r;
}

inline std::map<std::string, std::string> echo_fields(const std::string& body) {
  std::map<std::string, std::string> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    // Split at the first '=' only, so "query=x=1&y" gives the key "query" and the value "x=1&y".
    auto eq = line.find('=');
    if (eq != std::string::npos && line.rfind("field:", 0) != 0) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

inline std::string header_or(const ParsedResponse& r, std::string_view name, std::string fallback = "<none>") {
  const std::string* v = r.headers.get(name);
  // The fallback sets a missing field apart from one that is present but empty.
  return v ? *v : fallback;
}

}  // namespace server_test
