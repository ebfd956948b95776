#include "platform/text/os_error.h"

#include <fmt/format.h>

#include <cstring>

namespace platform::text {

std::string os_error_text(int errno_value) {
  char buf[256];
  // The GNU strerror_r returns either buf or a static text.
  const char* detail = strerror_r(errno_value, buf, sizeof buf);
  return fmt::format("{} (os error {})", detail, errno_value);
}

}  // namespace platform::text
