#pragma once

#include <string>

#include "middleware/chain.hpp"
#include "platform/mime_types.hpp"

namespace middleware {

// Answers GET and HEAD from files under root (relative to the working
// directory, resolved at every request), with index as a directory's index
// file; passes every other request on.
class StaticFileServer final : public Layer {
 public:
  StaticFileServer(std::string root, std::string index, platform::MimeTypes types);
  void Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const override;

 private:
  std::string root_;
  std::string index_;
  platform::MimeTypes types_;
};

}  // namespace middleware
