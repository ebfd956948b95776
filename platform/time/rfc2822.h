// RFC 2822 date-time texts (section 3.3 with the obsolete forms of section
// 4.3), which HTTP dates such as "Last-Modified" are, and their writers.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/time/parse_error.h"
#include "platform/time/utc_time.h"

namespace platform::time {

// "Sun, 06 Nov 1994 08:49:37 +0000" (whole seconds).
std::string format_rfc2822(UtcTime t);
// The HTTP date: "%a, %d %b %Y %H:%M:%S GMT" in UTC, English names.
std::string format_http_date(UtcTime t);

// Optional day name and ",", day, month name, year (two-digit years below 50
// are 20xx, others 19xx; three digits add 1900), "hh:mm" with optional ":ss",
// then a zone: "+hhmm"/"-hhmm", UT, GMT, the US zone names or a military
// letter (taken as +0000). White space and comments may surround the parts. A
// day name that does not fit the date is Impossible. Converted to UTC.
std::expected<UtcTime, DateTimeParseError> parse_rfc2822(std::string_view text);

}  // namespace platform::time
