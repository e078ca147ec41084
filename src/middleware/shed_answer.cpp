/*
 * Ends the chain for a shed request by answering it without calling next.
 */
#include "middleware/shed_answer.hpp"

namespace middleware {

void ShedAnswer::Serve(ResponseRecorder& w, platform::Request& r, const Next& next) const {
  if (!r.shed) {
    next(w, r);
    return;
  }
  // Set before the error answer begins.
  w.header().set("Retry-After", "1");
  platform::write_error(w, "503 service unavailable: the server is out of memory for request heads, try again", 503);
}

}  // namespace middleware
