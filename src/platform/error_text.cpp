// strerrordesc_np is a GNU extension of <string.h>; g++ defines this
// already, other compilers may not.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include "platform/error_text.hpp"

#include <cstring>

namespace platform {

std::string error_text(int error) {
  const char* desc = strerrordesc_np(error);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace platform
