#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::json {

// Appends text as a JSON string, quotes included: " and \ get a backslash;
// line feed, carriage return and tab are \n \r \t; other bytes below 0x20 are
// \u00XX (lower-case hex); < > & are \u003c \u003e \u0026; U+2028 and U+2029
// are \u2028 and \u2029; a byte where no well-formed UTF-8 character starts
// becomes \ufffd. Everything else is copied unchanged.
void append_string(std::string& out, std::string_view text);

// Members of a decoded JSON object whose values are all strings, in order.
using StringMembers = std::vector<std::pair<std::string, std::string>>;

// Decodes a JSON object of string members; nullopt when text is not one.
std::optional<StringMembers> decode_string_object(std::string_view text);

}  // namespace platform::json
