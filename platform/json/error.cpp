/*
 * Renders an error for display, adding the position when one is set.
 */
#include "platform/json/error.h"

#include <fmt/format.h>

namespace platform::json {

std::string Error::to_string() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace platform::json
