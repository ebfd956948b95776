/*
 * Combines civil fields and an offset into a nanosecond instant, refusing dates the calendar lacks
 * and instants the 64-bit count cannot hold.
 */
#include "platform/time/date_scanner.h"

#include <chrono>
#include <limits>

namespace platform::time::detail {

ParseResult<UtcTime> make_utc(std::int64_t year, std::int64_t month, std::int64_t day,
                              std::int64_t hour, std::int64_t minute, std::int64_t second,
                              std::int64_t nanos, std::int64_t offset_seconds) {
  using namespace std::chrono;
  // Runs before the cast to int and keeps the year within what std::chrono::year can store.
  if (year < -30000 || year > 30000) return parse_fail(DateTimeParseErrorKind::OutOfRange);
  const year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return parse_fail(DateTimeParseErrorKind::OutOfRange);
  // East is positive, hence the subtraction: 03:00 at +7200 seconds is 01:00 UTC.
  const std::int64_t secs =
      static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + hour * 3600 +
      minute * 60 + second - offset_seconds;
  // Whole seconds that still fit into signed 64-bit nanoseconds.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // Must precede the multiplication, which could overflow; kMax is one second lower to leave room
  // for nanos.
  if (secs > kMax || secs < -kMax) return parse_fail(DateTimeParseErrorKind::OutOfRange);
  return UtcTime(nanoseconds(secs * 1'000'000'000 + nanos));
}

}  // namespace platform::time::detail
