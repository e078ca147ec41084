#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "middleware/response_recorder.hpp"
#include "platform/http/http_request.hpp"
#include "platform/http/response_writer.hpp"

namespace middleware {

class MiddlewareChain;

// The step after a layer: runs the layers behind it. After the last layer it
// does nothing.
class Next {
 public:
  Next(const MiddlewareChain& chain, std::size_t index) : chain_(chain), index_(index) {}
  void operator()(ResponseRecorder& w, platform::Request& r) const;

 private:
  const MiddlewareChain& chain_;
  std::size_t index_;
};

// One member of the chain. A layer may act before next, after next, or answer
// by itself and never call next.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual void Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const = 0;
};

// The ordered layers every request passes. Built once, then only read.
class MiddlewareChain {
 public:
  void Use(std::unique_ptr<Layer> layer);
  // Puts handler at the end of the chain, adapted to the layer interface.
  void AppendHandler(platform::Handler handler);

  // Serves one request: wraps w in a ResponseRecorder and runs the layers.
  void Serve(platform::ResponseWriter& w, platform::Request& r) const;

 private:
  friend class Next;
  std::vector<std::unique_ptr<Layer>> layers_;
};

// Calls the wrapped handler, then next.
class HandlerAdapter final : public Layer {
 public:
  explicit HandlerAdapter(platform::Handler handler) : handler_(std::move(handler)) {}
  void Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const override;

 private:
  platform::Handler handler_;
};

// The chain of RecoveryGuard, RequestLogger, ShedAnswer and
// StaticFileServer("public").
MiddlewareChain NewDefaultChain();

}  // namespace middleware
