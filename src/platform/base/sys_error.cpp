/*
 * Turns an errno value into text that does not depend on the locale; an unknown 9999 gives "errno
 * 9999".
 */
#include "platform/base/sys_error.hpp"

#include <string.h>

#include "platform/text/text.hpp"

namespace platform {

std::string sys_error_text(int error) {
  const char* description = ::strerrordesc_np(error);
  std::string text = description != nullptr ? description : "errno " + std::to_string(error);
  text::lower_in_place(text);
  return text;
}

}  // namespace platform
