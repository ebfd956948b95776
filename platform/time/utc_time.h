// UtcTime, the library's instant type (UTC, nanosecond precision), and its
// breakdown into calendar fields for the text formats.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace platform::time {

// Covers the years 1677 to 2262.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct CivilTime {
  int year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;
  unsigned weekday = 4;  // 0 = Sunday
};

CivilTime to_civil(UtcTime t);

// Nanoseconds since the Unix epoch.
inline std::int64_t unix_nanos(UtcTime t) { return t.time_since_epoch().count(); }
inline UtcTime from_unix_nanos(std::int64_t ns) { return UtcTime(std::chrono::nanoseconds(ns)); }

// `t` plus `ns` nanoseconds, or none when the sum lies beyond UtcTime's range.
inline std::optional<UtcTime> plus_nanos(UtcTime t, std::uint64_t ns) {
  std::int64_t sum = 0;
  if (ns > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_add_overflow(unix_nanos(t), static_cast<std::int64_t>(ns), &sum)) {
    return std::nullopt;
  }
  return from_unix_nanos(sum);
}

}  // namespace platform::time
