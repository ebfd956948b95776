// Fixed UTC text patterns of request signing, log file names and cache keys.
#pragma once

#include <string>

#include "platform/time/utc_time.h"

namespace platform::time {

// "%Y%m%dT%H%M%SZ": "20240102T030405Z".
std::string format_compact(UtcTime t);
// "%Y%m%d": "20240102".
std::string format_compact_date(UtcTime t);
// "%Y-%m-%d": "2024-01-02".
std::string format_date(UtcTime t);
// "%Y-%m-%dT%H:%M:%SZ", the fraction dropped: "2024-01-02T03:04:05Z".
std::string format_seconds_z(UtcTime t);

}  // namespace platform::time
