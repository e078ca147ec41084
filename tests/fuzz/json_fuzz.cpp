// The JSON string encoder: whatever the bytes, the output is one JSON string
// that Boost.JSON reads back to the input, with each byte that begins no
// well-formed UTF-8 sequence turned into U+FFFD; nothing that could end a
// script element or a line in JavaScript is left unescaped. The decoder of
// string objects takes any bytes and round-trips what it accepts.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "fuzz/fuzz_support.hpp"
#include "platform/text/json.hpp"

namespace {

// What the encoder must keep of text: well-formed sequences as they are, a
// replacement character for each byte that begins none.
std::string expected_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n != 0 && i + n <= text.size() && fuzz::valid_utf8(text.substr(i, n))) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

void check_encoder(std::string_view text) {
  std::string out = "prefix";
  platform::json::append_string(out, text);
  fuzz::check(out.rfind("prefix", 0) == 0, "append_string changed what was already there");
  std::string_view encoded = std::string_view(out).substr(6);

  for (std::size_t i = 0; i < encoded.size(); ++i) {
    auto c = static_cast<unsigned char>(encoded[i]);
    fuzz::check(c >= 0x20, "a raw control byte in the output", encoded);
    fuzz::check(c != '<' && c != '>' && c != '&', "a raw < > or & in the output", encoded);
  }
  fuzz::check(encoded.find("\xE2\x80\xA8") == std::string_view::npos &&
                  encoded.find("\xE2\x80\xA9") == std::string_view::npos,
              "a raw U+2028 or U+2029 in the output", encoded);
  fuzz::check(fuzz::valid_utf8(encoded), "output that is not UTF-8", encoded);

  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(encoded, ec);
  fuzz::check(!ec, "output that Boost.JSON does not parse", encoded);
  const boost::json::string* s = v.if_string();
  fuzz::check(s != nullptr, "output that is not one JSON string", encoded);
  std::string_view decoded(s->data(), s->size());
  if (fuzz::valid_utf8(text)) {
    fuzz::check(decoded == text, "valid UTF-8 that does not read back the same", encoded);
  } else {
    fuzz::check(decoded == expected_text(text), "invalid bytes not replaced one for one", encoded);
  }
}

void check_decoder(std::string_view text) {
  auto members = platform::json::decode_string_object(text);
  if (!members) return;
  // What was accepted encodes back into an object that decodes the same.
  std::string again = "{";
  for (const auto& [key, value] : *members) {
    if (again.size() > 1) again.push_back(',');
    platform::json::append_string(again, key);
    again.push_back(':');
    platform::json::append_string(again, value);
  }
  again.push_back('}');
  auto back = platform::json::decode_string_object(again);
  fuzz::check(back.has_value(), "a re-encoded object that no longer decodes", again);
  fuzz::check(*back == *members, "a re-encoded object that decodes differently", again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_encoder(text);
  check_decoder(text);
  return 0;
}
