#pragma once

#include <string_view>

namespace platform::http {

// "HTTP/1.1 <code> <reason>\r\n" for any code from 100 to 999; codes without
// a registered reason read "status code <code>".
std::string_view status_line(int code);

// "Date: <IMF-fixdate>\r\n" for the current second, formatted at most once a
// second per thread.
std::string_view date_field();

}  // namespace platform::http
