#pragma once

#include "platform/http/http_request.hpp"

namespace router {

// True when a browser sent r for a page of another origin than the one r's
// own host names: an Origin field other than "http://" and that host (with
// the port, 80 when none is given), "null" and anything malformed included,
// or "Sec-Fetch-Site: cross-site". A request with neither field (curl, a
// script) is not cross-site.
bool is_cross_site_request(const platform::Request& r);

}  // namespace router
