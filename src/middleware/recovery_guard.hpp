#pragma once

#include <cstddef>
#include <memory>

#include "middleware/chain.hpp"
#include "platform/base/console.hpp"
#include "platform/base/line_logger.hpp"

namespace middleware {

// Turns a failure that escapes the later layers into a 500 answer with the
// report "PANIC: <description>\n<trace>", also written to its log writer.
// The trace is that of the throw point, cut at trace_limit bytes.
class RecoveryGuard final : public Layer {
 public:
  static constexpr std::size_t trace_limit = 8192;

  RecoveryGuard();
  void Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const override;

 private:
  std::unique_ptr<platform::console::LineLogger> log_;
};

}  // namespace middleware
