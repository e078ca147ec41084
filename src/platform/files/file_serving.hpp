#pragma once

#include <sys/stat.h>

#include <string_view>

#include "platform/http/http_request.hpp"
#include "platform/http/response_writer.hpp"
#include "platform/mime/mime_types.hpp"

namespace platform {

// Serves the content of the open regular file fd (with its metadata st) for
// request r: Last-Modified, the preconditions of RFC 9110 section 13.2.2 with
// the modification time as the only validator, byte ranges (single, and
// multipart/byteranges streamed part by part; ranges adding up to more than
// the file, or a multipart body larger than both the file and 64 KiB, get the
// whole file),
// 416, HEAD, and a Content-Type taken from name's extension through types,
// else sniffed from the file's first bytes. The body goes out with
// send_file. fd stays open.
void serve_file_content(ResponseWriter& w, const Request& r, std::string_view name, int fd, const struct stat& st,
                        const MimeTypes& types);

// The directory redirect: 302 "Found" to location (which must already be
// escaped); for GET and HEAD a Content-Type of "text/html; charset=utf-8", and
// for GET the body <a href="LOCATION">Found</a>.\n\n with the address
// HTML-escaped.
void redirect_found(ResponseWriter& w, const Request& r, std::string_view location);

}  // namespace platform
