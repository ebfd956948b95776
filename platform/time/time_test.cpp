/*
 * Checks the text formats both ways, the error kinds with their messages, and the clocks' units.
 * The parser tests are tables: one kind lists texts with the instant they must give, the other
 * texts with the error kind they must give. The expected instants are built straight from chrono,
 * without the code under test. Writers are held to literal strings, and some of their output is
 * fed back through the parsers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/time/clock.h"
#include "platform/time/format.h"
#include "platform/time/rfc2822.h"
#include "platform/time/rfc3339.h"

namespace platform::time {
namespace {

using namespace std::chrono;
using Kind = DateTimeParseErrorKind;

// Adds the time of day to the date as plain durations, so nothing is range-checked here and
// callers must pass a real date, in UTC.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return UtcTime(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
                 nanoseconds(ns));
}

struct ParseCase {
  const char* text;
  UtcTime expected;
};

struct FailCase {
  const char* text;
  Kind kind;
};

// An offset is subtracted to reach UTC: 12:34:56 at +08:00 is 04:34:56, and 00:10 at -01:30 is
// 01:40. Digits past the ninth are cut, not rounded, and second 60 on 31 December rolls over into
// the next year.
TEST(Rfc3339, ParsesForms) {
  const ParseCase cases[] = {
      {"2024-05-01T12:34:56Z", at(2024, 5, 1, 12, 34, 56)},
      {"2024-05-01t12:34:56z", at(2024, 5, 1, 12, 34, 56)},
      {"2024-05-01 12:34:56.789Z", at(2024, 5, 1, 12, 34, 56, 789'000'000)},
      {"2024-05-01T12:34:56.789+08:00", at(2024, 5, 1, 4, 34, 56, 789'000'000)},
      {"2024-05-01T00:10:00-01:30", at(2024, 5, 1, 1, 40, 0)},
      {"2024-05-01T12:34:56.1234567891234Z", at(2024, 5, 1, 12, 34, 56, 123'456'789)},
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    // ASSERT, not EXPECT, because the next line dereferences t; the error is read only when the
    // assertion fails.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.expected) << c.text;
  }
}

// The kinds tell apart text that stops early, a wrong character, a complete date-time with more
// behind it, and a number that is too large. "+0800" is Invalid because the colon is required.
// 2023-02-29 passes the day check of 1 to 31 and fails only once year and month are taken into
// account.
TEST(Rfc3339, ErrorKinds) {
  const FailCase cases[] = {
      {"", Kind::TooShort},
      {"2024-05-01", Kind::TooShort},
      {"2024-05-01T12:34:56", Kind::TooShort},
      {"2024-05-01T12:34:56.Z", Kind::Invalid},
      {"2024-05-01X12:34:56Z", Kind::Invalid},
      {"24-05-01T12:34:56Z", Kind::Invalid},
      {"2024-05-01T12:34:56Zjunk", Kind::TooLong},
      {"2024-05-01T12:34:56+0800", Kind::Invalid},
      {"2024-13-01T12:34:56Z", Kind::OutOfRange},
      {"2024-05-01T24:00:00Z", Kind::OutOfRange},
      {"2023-02-29T00:00:00Z", Kind::OutOfRange},
      {"2024-05-01T12:34:56+24:00", Kind::OutOfRange},
      {"3000-01-01T00:00:00Z", Kind::OutOfRange},  // beyond the nanosecond range
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().kind, c.kind) << c.text << ": " << t.error().message();
  }
}

TEST(Rfc3339, FormatsUtcWithShortestFraction) {
  EXPECT_EQ(format_rfc3339(at(2024, 5, 1, 12, 34, 56)), "2024-05-01T12:34:56+00:00");
  // 120 ms is written ".120", not ".12", since the fraction grows in groups of three digits.
  EXPECT_EQ(format_rfc3339(at(2024, 5, 1, 12, 34, 56, 120'000'000)),
            "2024-05-01T12:34:56.120+00:00");
  EXPECT_EQ(format_rfc3339(at(2024, 5, 1, 12, 34, 56, 123'456'000)),
            "2024-05-01T12:34:56.123456+00:00");
  EXPECT_EQ(format_rfc3339(at(2024, 5, 1, 12, 34, 56, 123'456'789)),
            "2024-05-01T12:34:56.123456789+00:00");
  // The count is negative half a second before the epoch, yet the fields must be those of the
  // previous day with a positive fraction.
  EXPECT_EQ(format_rfc3339(at(1969, 12, 31, 23, 59, 59, 500'000'000)),
            "1969-12-31T23:59:59.500+00:00");
}

// The three instants take the writer through no fraction, nine digits and six digits (42'000 ns is
// ".000042"). 2038-01-19T03:14:08 is one second past what a signed 32-bit count of seconds can
// hold.
TEST(Rfc3339, RoundTrip) {
  for (const UtcTime t : {at(2024, 5, 1, 12, 34, 56), at(1999, 12, 31, 23, 59, 59, 1),
                          at(2038, 1, 19, 3, 14, 8, 42'000)}) {
    // value() throws when the parse fails, so a failure ends the test instead of reading an absent
    // instant.
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)).value(), t);
  }
}

// Zone names count as fixed offsets: 08:49:37 EST (-0500) is 13:49:37 UTC, and 12:00 PDT (-0700)
// is 19:00. Of the two-digit years, 94 gives 1994 and 24 gives 2024. Absent seconds count as zero.
TEST(Rfc2822, ParsesForms) {
  const ParseCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", at(1994, 11, 6, 8, 49, 37)},
      {"Tue, 01 Jul 2003 10:52:37 +0200", at(2003, 7, 1, 8, 52, 37)},
      {"6 Nov 1994 08:49 UT", at(1994, 11, 6, 8, 49, 0)},
      {"  sun ,  6  nov  1994  08:49:37  -0000  ", at(1994, 11, 6, 8, 49, 37)},
      {"Sun, 06 Nov 94 08:49:37 EST", at(1994, 11, 6, 13, 49, 37)},
      {"Wed, 01 May 24 12:00:00 PDT", at(2024, 5, 1, 19, 0, 0)},
      {"Sun, 06 Nov 1994 08:49:37 Z", at(1994, 11, 6, 8, 49, 37)},
      {"Sun, 06 Nov 1994 08:49:37 GMT (comment (nested))", at(1994, 11, 6, 8, 49, 37)},
      {"Fri, 01 Jan 2010 00:00:00 -0130", at(2010, 1, 1, 1, 30, 0)},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc2822(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.expected) << c.text;
  }
}

// November has 30 days, so the 31st is OutOfRange like the 32nd. 6 November 1994 was a Sunday, so
// with "Mon" two valid parts contradict each other, which is Impossible.
TEST(Rfc2822, ErrorKinds) {
  const FailCase cases[] = {
      {"", Kind::TooShort},
      {"2024-05-01T12:34:56Z", Kind::Invalid},
      {"Sun, 06 Nov 1994", Kind::TooShort},
      {"Sun, 06 Nov 1994 08:49:37", Kind::TooShort},
      {"Sun 06 Nov 1994 08:49:37 GMT", Kind::Invalid},
      {"Sun, 06 Foo 1994 08:49:37 GMT", Kind::Invalid},
      {"Sun, 06 Nov 1994 08:49:37 XYZ", Kind::Invalid},
      {"Sun, 06 Nov 1994 08:49:37 GMT extra", Kind::TooLong},
      {"Sun, 32 Nov 1994 08:49:37 GMT", Kind::OutOfRange},
      {"Sun, 06 Nov 1994 25:49:37 GMT", Kind::OutOfRange},
      {"Sun, 31 Nov 1994 08:49:37 GMT", Kind::OutOfRange},
      {"Mon, 06 Nov 1994 08:49:37 GMT", Kind::Impossible},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc2822(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().kind, c.kind) << c.text << ": " << t.error().message();
  }
}

// The 999 ms show that both writers drop the fraction and do not round up to second 38, so the
// round trip returns the whole second.
TEST(Rfc2822, FormatsAndRoundTrips) {
  const UtcTime t = at(1994, 11, 6, 8, 49, 37, 999'000'000);
  EXPECT_EQ(format_http_date(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_rfc2822(t), "Sun, 06 Nov 1994 08:49:37 +0000");
  EXPECT_EQ(parse_rfc2822(format_http_date(t)).value(), at(1994, 11, 6, 8, 49, 37));
  EXPECT_EQ(parse_rfc2822(format_rfc2822(t)).value(), at(1994, 11, 6, 8, 49, 37));
}

TEST(ParseError, Messages) {
  const std::pair<Kind, const char*> cases[] = {
      {Kind::OutOfRange, "input is out of range"},
      {Kind::Impossible, "no possible date and time matching input"},
      {Kind::NotEnough, "input is not enough for unique date and time"},
      {Kind::Invalid, "input contains invalid characters"},
      {Kind::TooShort, "premature end of input"},
      {Kind::TooLong, "trailing input"},
      {Kind::BadFormat, "bad or unsupported format string"},
  };
  for (auto [kind, text] : cases) EXPECT_EQ(DateTimeParseError{kind}.message(), text);
  EXPECT_EQ(DateTimeParseError{Kind::TooShort}.kind_name(), "TooShort");
}

// Single-digit fields show the zero padding, and the 600 ms must leave no trace in the output.
TEST(Format, FixedPatterns) {
  const UtcTime t = at(2024, 1, 2, 3, 4, 5, 600'000'000);
  EXPECT_EQ(format_compact(t), "20240102T030405Z");
  EXPECT_EQ(format_compact_date(t), "20240102");
  EXPECT_EQ(format_date(t), "2024-01-02");
  EXPECT_EQ(format_seconds_z(t), "2024-01-02T03:04:05Z");
}

TEST(Clock, WallClockUnitsAgree) {
  const std::int64_t ms = now_unix_ms();
  const std::int64_t ns = now_unix_ns();
  // Guards the unit: 1.6e12 ms lies in September 2020, while a count of seconds would be about a
  // thousand times too small.
  EXPECT_GT(ms, 1'600'000'000'000);
  // Taken one after the other: the same moment within a generous minute.
  EXPECT_LT(std::abs(ns / 1'000'000 - ms), 60'000);
  const MonotonicTime start = monotonic_now();
  // The monotonic clock does not run backwards, so zero is the least elapsed time.
  EXPECT_GE(elapsed_ms(start), 0);
}

}  // namespace
}  // namespace platform::time
