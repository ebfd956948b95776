/*
 * Splits an instant into a UTC day and the time since its midnight, then reads the calendar fields
 * from each.
 */
#include "platform/time/utc_time.h"

namespace platform::time {

CivilTime to_civil(UtcTime t) {
  using namespace std::chrono;
  // floor, unlike a cast, keeps t - day non-negative before 1970: -1 ns falls on 1969-12-31 at
  // 23:59:59.999999999.
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> hms(t - day);
  return CivilTime{
      .year = static_cast<int>(ymd.year()),
      .month = static_cast<unsigned>(ymd.month()),
      .day = static_cast<unsigned>(ymd.day()),
      .hour = static_cast<unsigned>(hms.hours().count()),
      .minute = static_cast<unsigned>(hms.minutes().count()),
      .second = static_cast<unsigned>(hms.seconds().count()),
      .nanos = static_cast<std::uint32_t>(hms.subseconds().count()),
      .weekday = weekday(day).c_encoding(),
  };
}

}  // namespace platform::time
