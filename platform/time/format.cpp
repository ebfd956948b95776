/*
 * Splits an instant into calendar fields and prints them zero-padded, so instants that differ only
 * in their fraction of a second give the same text.
 */
#include "platform/time/format.h"

#include <fmt/format.h>

namespace platform::time {

std::string format_compact(UtcTime t) {
  const CivilTime c = to_civil(t);
  // Padding turns month 1 and day 2 into 0102, keeping field positions fixed.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::string format_compact_date(UtcTime t) {
  const CivilTime c = to_civil(t);
  return fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
}

std::string format_date(UtcTime t) {
  const CivilTime c = to_civil(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string format_seconds_z(UtcTime t) {
  const CivilTime c = to_civil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace platform::time
