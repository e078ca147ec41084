// Raw bytes on a connection to the real server with the service's own
// handler, in this process: whatever arrives, the server answers within a
// few seconds with well-formed responses only (a status line, token field
// names from the set the service uses, no control bytes in values, framing
// that adds up), at most one answer per request line, nothing after a
// "Connection: close", no recovered failure, no socket left open once the
// connection has closed, never a byte of the file that lies beside public/,
// and the same answer when the bytes arrive in small pieces.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/wire_check.hpp"
#include "platform/http/server.hpp"
#include "router/route.hpp"

namespace {

// Control bytes and blanks keep the secret from coming back through any echo
// of the request (a Location escapes them, field values cannot hold them):
// only reading the file could put it into an answer.
constexpr std::string_view secret =
    "\x01secret \x02"
    "beside\tpublic\x7f";
constexpr auto deadline = std::chrono::seconds(5);

void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) fuzz::fail("cannot write a fixture file", path);
}

// Starts the server once: a scratch working directory with public/ and a
// secret beside it, no docker CLI on PATH, the request log discarded.
std::uint16_t server_port() {
  static const std::uint16_t port = [] {
    static char dir[] = "/tmp/http-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) fuzz::fail("cannot make a scratch directory");
    std::string root = dir;
    // Gone when the run ends normally; a crash leaves it for a look.
    std::atexit([] { std::filesystem::remove_all(dir); });
    for (const char* d : {"/public", "/public/docs", "/private", "/empty-bin"}) ::mkdir((root + d).c_str(), 0755);
    write_file(root + "/public/index.html", "<!doctype html><title>home</title>");
    write_file(root + "/public/a.txt", "public text");
    write_file(root + "/public/docs/index.html", "<p>docs</p>");
    std::string big;
    for (int i = 0; i < 5000; ++i) big.push_back(static_cast<char>('a' + i % 26));
    write_file(root + "/public/big.txt", big);
    write_file(root + "/secret.txt", secret);
    write_file(root + "/private/secret.txt", secret);
    if (::chdir(dir) != 0) fuzz::fail("cannot enter the scratch directory");
    ::setenv("PATH", (root + "/empty-bin").c_str(), 1);
    // The corpus names the service "x"; other names get the Host refusal.
    ::setenv("CONTAINER_API_HOSTS", "x", 1);
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);

    // Lives until the process ends; the serving thread is never joined.
    auto* server = new platform::http::HttpServer(router::NewRouter());
    // Nothing but this process may reach it.
    std::string error = server->listen_loopback(0);
    if (!error.empty()) fuzz::fail("cannot listen", error);
    std::thread([server] { server->serve(); }).detach();
    return server->port();
  }();
  return port;
}

struct Exchange {
  std::string received;
  bool reset = false;  // the server reset the connection
};

// Sends the bytes, ends the sending side, and reads until the server closes.
// With a piece size, the bytes go out in pieces of that size with a pause
// after each, so that the server reads them in many small parts.
Exchange exchange(std::string_view bytes, std::size_t piece = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    fuzz::fail("the server no longer accepts");
  }
  Exchange out;
  std::size_t sent = 0;
  bool write_open = true;
  auto until = std::chrono::steady_clock::now() + deadline;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) fuzz::fail("the server did not finish within the deadline", bytes);
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) continue;
    if (write_open && (p.revents & POLLOUT) != 0) {
      std::size_t want = piece == 0 ? bytes.size() - sent : std::min(piece, bytes.size() - sent);
      ssize_t n = ::send(fd, bytes.data() + sent, want, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (piece != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (n < 0 && errno != EAGAIN) write_open = false;
      if (sent == bytes.size()) {
        ::shutdown(fd, SHUT_WR);
        write_open = false;
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.received.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EAGAIN && errno != EINTR) {
        out.reset = true;
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

// The open sockets of this process. Only sockets count: the sanitizers'
// own checks open and close pipes at any time on any thread.
int socket_count() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// What the open descriptors are, one a line.
std::string descriptor_list() {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out.append(entry.path().filename().string()).append(" -> ");
    out.append(std::filesystem::read_symlink(entry.path(), ec).string()).append("\n");
  }
  return out;
}

// Waits until the server has let the connection go: the count of open
// sockets is back where it was before the connection.
void wait_for_release(int before) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (socket_count() > before) {
    if (std::chrono::steady_clock::now() > until) fuzz::fail("a connection outlived its peer", descriptor_list());
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// The answer with what may differ between two runs of the same requests
// blanked out: Date fields and multipart boundaries.
std::string normalized(std::string text) {
  for (std::size_t at = text.find("\r\nDate: "); at != std::string::npos; at = text.find("\r\nDate: ", at + 2)) {
    std::size_t end = text.find("\r\n", at + 2);
    if (end == std::string::npos) break;
    text.replace(at + 8, end - at - 8, "-");
  }
  const std::string marker = "boundary=";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    std::string boundary = text.substr(at + marker.size(), 32);
    if (boundary.size() < 32) break;
    for (std::size_t b = text.find(boundary); b != std::string::npos; b = text.find(boundary, b + 1)) {
      text.replace(b, boundary.size(), boundary.size(), 'B');
    }
  }
  return text;
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::set<std::string, std::less<>>& service_fields() {
  static const std::set<std::string, std::less<>> names = {"Content-Type",      "Content-Length",
                                                           "Transfer-Encoding", "Date",
                                                           "Connection",        "Location",
                                                           "Last-Modified",     "Accept-Ranges",
                                                           "Content-Range",     "X-Content-Type-Options"};
  return names;
}

const std::set<int>& service_statuses() {
  static const std::set<int> codes = {100, 200, 206, 301, 302, 304, 400, 403, 404,
                                      405, 412, 413, 416, 431, 500, 501, 505};
  return codes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server_port();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const int idle_sockets = socket_count();
  Exchange ex = exchange(bytes);
  // Also keeps the leak check from running while a connection is still open.
  wait_for_release(idle_sockets);
  fuzz::check(ex.received.find(secret) == std::string::npos, "the secret beside public/ was served", ex.received);
  // After a reset some of the answer may be lost; only what arrived counts.
  if (ex.reset) return 0;

  wire::Reading reading = wire::read_responses(ex.received, bytes.find("HEAD") != std::string_view::npos);
  fuzz::check(reading.error.empty(), "a malformed response: " + reading.error, ex.received);
  fuzz::check(!reading.cut_short, "a response cut short before a clean close", ex.received);

  std::size_t answers = 0;
  bool closed = false;
  for (const wire::Response& r : reading.responses) {
    fuzz::check(!closed, "a response after Connection: close", ex.received);
    fuzz::check(service_statuses().count(r.status) == 1, "an unexpected status", ex.received);
    for (const auto& [name, value] : r.fields) {
      fuzz::check(service_fields().count(name) == 1, "a field the service never sends: " + name, ex.received);
    }
    if (r.status == 500) {
      fuzz::check(r.body.find("PANIC") == std::string::npos, "a failure recovered by the guard", ex.received);
    }
    if (const std::string* c = r.field("Connection")) closed = *c == "close";
    if (r.status != 100) ++answers;
  }
  // Each answer needs a request line with a version, except the one refusal
  // that ends the connection.
  fuzz::check(answers <= occurrences(bytes, "HTTP/") + 1, "more answers than requests", ex.received);

  // For one input in eight (picked by its bytes, so that a run repeats), the
  // same bytes sent in small pieces must get the same answer.
  std::size_t pick = std::hash<std::string_view>{}(bytes);
  if (pick % 8 == 0 && size <= 1024) {
    Exchange dribbled = exchange(bytes, 1 + pick / 8 % 16);
    wait_for_release(idle_sockets);
    if (!dribbled.reset) {
      fuzz::check(normalized(dribbled.received) == normalized(ex.received), "bytes sent in pieces got another answer",
                  normalized(ex.received) + "\n----\n" + normalized(dribbled.received));
    }
  }
  return 0;
}
