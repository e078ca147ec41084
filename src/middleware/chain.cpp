#include "middleware/chain.hpp"

#include <utility>

#include "middleware/recovery_guard.hpp"
#include "middleware/request_logger.hpp"
#include "middleware/shed_answer.hpp"
#include "middleware/static_file_server.hpp"
#include "platform/mime/mime_types.hpp"

namespace middleware {

void Next::operator()(ResponseRecorder& w, platform::Request& r) const {
  if (index_ >= chain_.layers_.size()) return;
  chain_.layers_[index_]->Serve(w, r, Next(chain_, index_ + 1));
}

void MiddlewareChain::Use(std::unique_ptr<Layer> layer) { layers_.push_back(std::move(layer)); }

void MiddlewareChain::AppendHandler(platform::Handler handler) {
  Use(std::make_unique<HandlerAdapter>(std::move(handler)));
}

void MiddlewareChain::Serve(platform::ResponseWriter& w, platform::Request& r) const {
  ResponseRecorder recorder(w);
  Next(*this, 0)(recorder, r);
}

void HandlerAdapter::Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const {
  handler_(w, r);
  next(w, r);
}

MiddlewareChain NewDefaultChain() {
  MiddlewareChain chain;
  chain.Use(std::make_unique<RecoveryGuard>());
  chain.Use(std::make_unique<RequestLogger>());
  chain.Use(std::make_unique<ShedAnswer>());
  chain.Use(std::make_unique<StaticFileServer>("public", "index.html",
                                               platform::MimeTypes(platform::MimeTypes::host_databases())));
  return chain;
}

}  // namespace middleware
