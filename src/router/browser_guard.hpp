#pragma once

#include "platform/http/http_request.hpp"
#include "platform/http/response_writer.hpp"
#include "router/own_host.hpp"

namespace router {

// Keeps browsers from reaching a route for pages that are not this
// service's. A request whose Host names no host of this machine's (a name
// rebound to its address) is answered a 403 that says how an operator adds
// the name; a POST a browser sent from another site is answered a 403 too.
// Returns true when it answered, and the route must not run; otherwise it
// has written nothing. The table asks it only for a request that one of its
// routes would serve.
bool refuse_foreign_request(platform::ResponseWriter& w, const platform::Request& r, const OwnHostNames& own_names);

}  // namespace router
