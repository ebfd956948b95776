// Why a date-time text did not parse. The kinds and their messages are what
// errors built from a failed parse carry.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::time {

enum class DateTimeParseErrorKind : std::uint8_t {
  OutOfRange,  // a field or the instant is outside its range
  Impossible,  // fields contradict each other (a weekday that does not fit)
  NotEnough,   // fields missing to fix one instant
  Invalid,     // an unexpected character
  TooShort,    // the text ends early
  TooLong,     // text left after the date-time
  BadFormat,   // the format itself is unusable
};

struct DateTimeParseError {
  DateTimeParseErrorKind kind;

  // "input is out of range", "premature end of input", ...
  std::string_view message() const;
  // "OutOfRange", "TooShort", ... for debug renderings.
  std::string_view kind_name() const;

  bool operator==(const DateTimeParseError&) const = default;
};

}  // namespace platform::time
