#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "middleware/chain.hpp"
#include "middleware/log_line_layout.hpp"
#include "platform/base/console.hpp"
#include "platform/base/line_logger.hpp"

namespace middleware {

// Writes one line for every request the later layers complete:
// "{{.StartTime}} | {{.Status}} | \t {{.Duration}} | {{.Hostname}} | {{.Method}} {{.Path}}".
// Hostname and Path are escaped as platform::append_log_escaped does, so no
// request can forge or disguise a line.
class RequestLogger final : public Layer {
 public:
  RequestLogger();
  void Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const override;

 private:
  std::unique_ptr<platform::console::LineLogger> log_;
  LogLineLayout layout_;
};

}  // namespace middleware
