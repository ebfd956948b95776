/*
 * Writes instants as RFC 3339 text and reads such text back. The writer formats the fields from
 * to_civil; the parser moves one DateScanner from left to right, so the fields must be read in
 * text order, and the first failure ends the parse with its error kind. Single-field ranges are
 * checked here, while make_utc gets all the fields and the offset in seconds and settles whether
 * the day exists in that month.
 */
#include "platform/time/rfc3339.h"

#include <fmt/format.h>

#include "platform/time/date_scanner.h"

namespace platform::time {

std::string format_rfc3339(UtcTime t) {
  const CivilTime c = to_civil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  // 120'000'000 ns divides by 1'000'000 and gives ".120"; 123'456'000 divides only by 1'000 and
  // gives ".123456".
  if (c.nanos != 0) {
    if (c.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", c.nanos / 1'000'000);
    } else if (c.nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", c.nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", c.nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::expected<UtcTime, DateTimeParseError> parse_rfc3339(std::string_view text) {
  using detail::parse_fail;
  using Kind = DateTimeParseErrorKind;
  detail::DateScanner s(text);

  auto field = [&](std::size_t width, std::int64_t min, std::int64_t max,
                   char then) -> detail::ParseResult<std::int64_t> {
    auto v = s.digits(width);
    if (!v) return v;
    // The range is tested before the separator, so a month of 13 is OutOfRange whatever follows
    // it.
    if (*v < min || *v > max) return parse_fail(Kind::OutOfRange);
    if (then != '\0') {
      if (auto sep = s.expect(then); !sep) return std::unexpected(sep.error());
    }
    return v;
  };

  auto year = field(4, 0, 9999, '-');
  if (!year) return std::unexpected(year.error());
  auto month = field(2, 1, 12, '-');
  if (!month) return std::unexpected(month.error());
  auto day = field(2, 1, 31, '\0');
  if (!day) return std::unexpected(day.error());
  if (s.peek() == 'T' || s.peek() == 't' || s.peek() == ' ') {
    s.advance();
  } else {
    return parse_fail(s.missing());
  }
  auto hour = field(2, 0, 23, ':');
  if (!hour) return std::unexpected(hour.error());
  auto minute = field(2, 0, 59, ':');
  if (!minute) return std::unexpected(minute.error());
  // 60 admits a leap second; 23:59:60 becomes 00:00:00 of the next day.
  auto second = field(2, 0, 60, '\0');
  if (!second) return std::unexpected(second.error());

  std::int64_t nanos = 0;
  if (s.peek() == '.' && !s.at_end()) {
    s.advance();
    std::size_t count = 0;
    auto frac = s.digits_between(1, 9, &count);
    if (!frac) return std::unexpected(frac.error());
    nanos = *frac;
    // ".789" reads as 789 with count 3; six multiplications make it 789'000'000 ns.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') s.advance();
  }

  std::int64_t offset = 0;
  const char z = s.peek();
  // Tested before the zone character is judged, so a missing zone is TooShort rather than Invalid.
  if (s.at_end()) return parse_fail(Kind::TooShort);
  if (z == 'Z' || z == 'z') {
    s.advance();
  } else if (z == '+' || z == '-') {
    s.advance();
    auto oh = field(2, 0, 23, ':');
    if (!oh) return std::unexpected(oh.error());
    auto om = field(2, 0, 59, '\0');
    if (!om) return std::unexpected(om.error());
    // The sign covers hours and minutes alike: "-01:30" gives -5400.
    offset = (*oh * 3600 + *om * 60) * (z == '-' ? -1 : 1);
  } else {
    return parse_fail(Kind::Invalid);
  }
  if (!s.at_end()) return parse_fail(Kind::TooLong);
  return detail::make_utc(*year, *month, *day, *hour, *minute, *second, nanos, offset);
}

}  // namespace platform::time
