#pragma once

#include "middleware/chain.hpp"

namespace middleware {

// Answers a request that the server had no memory for (its head would have
// passed the memory budget for heads) with 503 and "Retry-After: 1", so that
// it is logged like any other but reaches neither the files nor the routes.
class ShedAnswer final : public Layer {
 public:
  void Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const override;
};

}  // namespace middleware
