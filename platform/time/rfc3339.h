// RFC 3339 date-time texts: the form results and records write
// ("2024-05-01T12:34:56.789+00:00") and the parser of answers and records.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/time/parse_error.h"
#include "platform/time/utc_time.h"

namespace platform::time {

// UTC with the offset "+00:00" (never "Z"); a fraction only when the
// sub-second part is not zero, with 3, 6 or 9 digits, the fewest that hold it.
std::string format_rfc3339(UtcTime t);

// The whole text must be one date-time: "YYYY-MM-DD", "T", "t" or a space,
// "hh:mm:ss", an optional fraction (digits past the ninth are dropped), then
// "Z", "z" or "+hh:mm"/"-hh:mm". The instant is converted to UTC.
std::expected<UtcTime, DateTimeParseError> parse_rfc3339(std::string_view text);

}  // namespace platform::time
