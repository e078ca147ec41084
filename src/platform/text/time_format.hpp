#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace platform {

// "yyyy-mm-ddThh:mm:ss" in local time, then "Z" at offset zero, else the
// offset as "+hh:mm" or "-hh:mm".
std::string format_rfc3339_local(std::time_t t);

// The duration text: 0s, 850ns, 1.5µs, 12.345ms, 2m3.04s, 1h0m0s.
std::string format_duration(std::chrono::nanoseconds d);

// The HTTP date (IMF-fixdate, GMT): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::time_t t);

// Parses an HTTP date in any of the three forms of RFC 9110 section 5.6.7;
// returns false when text is none of them.
bool parse_http_date(std::string_view text, std::time_t& out);

}  // namespace platform
