/*
 * Writes instants as RFC 2822 or HTTP dates and reads the RFC 2822 form back. Parsing moves one
 * scanner from left to right through optional weekday, day, month, year, time and zone, and the
 * first failure ends it with that error kind. The weekday is compared last, since this needs a
 * date that make_utc has accepted. Both output forms share one formatter and differ only in the
 * zone text.
 */
#include "platform/time/rfc2822.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>

#include "platform/text/ascii.h"
#include "platform/time/date_scanner.h"

namespace platform::time {
namespace {

using detail::parse_fail;
using Kind = DateTimeParseErrorKind;

// The order matters: positions serve as weekday numbers with Sunday as 0, and as month numbers
// less one.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Folding white space and (possibly nested) comments.
void skip_cfws(detail::DateScanner& s) {
  for (;;) {
    if (!s.at_end() && is_ws(s.peek())) {
      s.advance();
    } else if (!s.at_end() && s.peek() == '(') {
      int depth = 0;
      // The first pass consumes the opening parenthesis and raises depth to 1, so the test must
      // follow the body. In "(a(b)c)" depth runs 1, 2, 1, 0.
      do {
        if (s.peek() == '\\') s.advance();
        if (s.at_end()) return;
        if (s.peek() == '(') ++depth;
        if (s.peek() == ')') --depth;
        s.advance();
      } while (depth > 0 && !s.at_end());
    } else {
      return;
    }
  }
}

// At least one white space or comment between two parts.
detail::ParseResult<void> separator(detail::DateScanner& s) {
  if (s.at_end()) return parse_fail(Kind::TooShort);
  if (!is_ws(s.peek()) && s.peek() != '(') return parse_fail(Kind::Invalid);
  // The skip accepts an empty gap, so the checks above are what make one compulsory: "2Jan" fails
  // as Invalid.
  skip_cfws(s);
  return {};
}

// Takes the whole run of letters, possibly none. Since names are compared in full, "January" is
// refused, not read as "Jan".
std::string_view take_letters(detail::DateScanner& s) {
  const std::string_view rest = s.rest();
  std::size_t n = 0;
  while (n < rest.size() && is_alpha(rest[n])) ++n;
  s.advance(n);
  return rest.substr(0, n);
}

template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text::eq_ignore_ascii_case(names[i], word)) return static_cast<int>(i);
  }
  return -1;
}

// Offset east of UTC in seconds of a named zone, or nothing.
std::optional<std::int64_t> named_zone(std::string_view name) {
  struct Zone {
    std::string_view name;
    int hours;
  };
  // Hours count east of UTC, so EST gives -18000 seconds.
  static constexpr Zone kZones[] = {{"UT", 0},   {"GMT", 0},  {"EST", -5}, {"EDT", -4},
                                    {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6},
                                    {"PST", -8}, {"PDT", -7}};
  for (const auto& z : kZones) {
    if (text::eq_ignore_ascii_case(z.name, name)) return z.hours * 3600;
  }
  // Military zones carry no reliable meaning and count as -0000.
  if (name.size() == 1 && text::ascii_lower(name[0]) != 'j') return 0;
  // The single letter J and longer unknown names end here, and the parser reports them as Invalid.
  return std::nullopt;
}

std::string format_with_zone(UtcTime t, std::string_view zone) {
  const CivilTime c = to_civil(t);
  // Month is shifted because it counts from 1; weekday is used directly and must count from Sunday
  // as 0.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second, zone);
}

}  // namespace

std::string format_rfc2822(UtcTime t) { return format_with_zone(t, "+0000"); }

std::string format_http_date(UtcTime t) { return format_with_zone(t, "GMT"); }

std::expected<UtcTime, DateTimeParseError> parse_rfc2822(std::string_view text) {
  detail::DateScanner s(text);
  skip_cfws(s);

  int weekday = -1;
  // At the end of the text peek gives NUL, which is no letter, so empty input goes on to the day
  // and fails as TooShort.
  if (is_alpha(s.peek())) {
    weekday = index_of(kDays, take_letters(s));
    if (weekday < 0) return parse_fail(Kind::Invalid);
    skip_cfws(s);
    if (auto r = s.expect(','); !r) return std::unexpected(r.error());
    skip_cfws(s);
  }

  auto day = s.digits_between(1, 2, nullptr);
  if (!day) return std::unexpected(day.error());
  // Only a coarse bound: 31 April passes here and is refused by make_utc.
  if (*day < 1 || *day > 31) return parse_fail(Kind::OutOfRange);
  if (auto r = separator(s); !r) return std::unexpected(r.error());

  // Without this test, text ending after the separator would give an empty word and be reported as
  // Invalid.
  if (s.at_end()) return parse_fail(Kind::TooShort);
  const int month = index_of(kMonths, take_letters(s));
  if (month < 0) return parse_fail(Kind::Invalid);
  if (auto r = separator(s); !r) return std::unexpected(r.error());

  std::size_t year_digits = 0;
  // The nine-digit cap keeps the value within int; a tenth digit fails at the separator.
  auto year = s.digits_between(2, 9, &year_digits);
  if (!year) return std::unexpected(year.error());
  // The digit count decides, not the value: 49 becomes 2049, 50 becomes 1950 and 124 becomes 2024,
  // while 0049 stays 49.
  if (year_digits == 2) {
    *year += *year < 50 ? 2000 : 1900;
  } else if (year_digits == 3) {
    *year += 1900;
  }
  if (auto r = separator(s); !r) return std::unexpected(r.error());

  auto hour = s.digits(2);
  if (!hour) return std::unexpected(hour.error());
  if (*hour > 23) return parse_fail(Kind::OutOfRange);
  skip_cfws(s);
  if (auto r = s.expect(':'); !r) return std::unexpected(r.error());
  skip_cfws(s);
  auto minute = s.digits(2);
  if (!minute) return std::unexpected(minute.error());
  if (*minute > 59) return parse_fail(Kind::OutOfRange);
  std::int64_t second = 0;
  skip_cfws(s);
  if (s.peek() == ':' && !s.at_end()) {
    s.advance();
    skip_cfws(s);
    auto sec = s.digits(2);
    if (!sec) return std::unexpected(sec.error());
    if (*sec > 60) return parse_fail(Kind::OutOfRange);
    second = *sec;
    skip_cfws(s);
  }

  if (s.at_end()) return parse_fail(Kind::TooShort);
  std::int64_t offset = 0;
  const char sign = s.peek();
  if (sign == '+' || sign == '-') {
    s.advance();
    auto hhmm = s.digits(4);
    if (!hhmm) return std::unexpected(hhmm.error());
    // The four digits are still one number: 0530 is read as 530, which splits into 5 hours and 30
    // minutes, or 19800 seconds.
    if (*hhmm % 100 > 59 || *hhmm / 100 > 23) return parse_fail(Kind::OutOfRange);
    offset = (*hhmm / 100 * 3600 + *hhmm % 100 * 60) * (sign == '-' ? -1 : 1);
  } else if (is_alpha(sign)) {
    auto zone = named_zone(take_letters(s));
    if (!zone) return parse_fail(Kind::Invalid);
    offset = *zone;
  } else {
    return parse_fail(Kind::Invalid);
  }
  skip_cfws(s);
  if (!s.at_end()) return parse_fail(Kind::TooLong);

  auto t = detail::make_utc(*year, month + 1, *day, *hour, *minute, second, 0, offset);
  if (!t) return t;
  if (weekday >= 0) {
    using namespace std::chrono;
    // Uses the date as written, not the UTC instant, whose day may differ: Mon, 1 Jan 2024 00:30
    // +0100 is still Sunday in UTC.
    const sys_days date{year_month_day{std::chrono::year(static_cast<int>(*year)),
                                       std::chrono::month(static_cast<unsigned>(month + 1)),
                                       std::chrono::day(static_cast<unsigned>(*day))}};
    if (static_cast<int>(std::chrono::weekday(date).c_encoding()) != weekday) {
      return parse_fail(Kind::Impossible);
    }
  }
  return t;
}

}  // namespace platform::time
