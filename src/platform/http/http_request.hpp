#pragma once

#include <cstddef>
#include <string>

#include "platform/base/context.hpp"
#include "platform/http/headers.hpp"

namespace platform {

// The four forms a request target can take on the request line.
enum class TargetForm {
  origin,     // "/path?query"
  absolute,   // "http://host:port/path?query"
  authority,  // "host:port", for CONNECT
  asterisk,   // "*", for OPTIONS
};

// Streams the request body. The server reads it from the connection only when
// asked; whatever a handler leaves unread is discarded after it returns.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to size bytes into data; returns 0 at the end of the body or
  // when the peer has gone.
  virtual std::size_t read(char* data, std::size_t size) = 0;
  // Reads the rest of the body and throws it away as it goes; false when it
  // could not be read to its end (its framing is broken, or the peer went
  // away) or when the server will not drop that much (it then answers 413
  // in place of the handler and reads no further). A handler that wants no
  // body calls it before acting on a request.
  virtual bool skip_rest() {
    char scratch[4096];
    while (read(scratch, sizeof scratch) > 0) {
    }
    return true;
  }
  // Settles what the handler left unread, before the answer goes out. Returns
  // the status that the server sends in place of the handler's answer while
  // that has not gone out (400 for a body whose framing is broken, 413 for
  // one too large to drop), else 0.
  virtual int settle() { return 0; }
};

// One parsed request, as every layer above the HTTP server sees it.
struct Request {
  std::string method;  // as received, letter case kept
  std::string target;  // the raw request target
  TargetForm form = TargetForm::origin;
  std::string scheme;      // of an absolute target, as received; else empty
  std::string authority;   // of an absolute or authority target, as received
  std::string path;        // percent-decoded; empty for an authority target
  std::string query;       // raw, without the "?"
  bool has_query = false;  // true when the target held a "?"
  std::string host;        // authority of an absolute target, else Host field
  int version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string remote_address;  // "ip:port" of the peer, "unix..." on a Unix socket
  Context context;             // values that travel with the request
  BodyReader* body = nullptr;  // never null while a handler runs
  // The server had no memory left for this head: only its request line and
  // Host were kept, and the request is to be answered 503 unserved.
  bool shed = false;
};

}  // namespace platform
