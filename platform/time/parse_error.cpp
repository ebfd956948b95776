/*
 * Maps each parse-error kind to two fixed texts, a readable sentence and the bare enumerator name.
 */
#include "platform/time/parse_error.h"

namespace platform::time {

// The view refers to a string literal, so it outlives the error object.
std::string_view DateTimeParseError::message() const {
  // Without a default label, compilers that warn about unhandled enumerators can point here when a
  // kind is added.
  switch (kind) {
    case DateTimeParseErrorKind::OutOfRange:
      return "input is out of range";
    case DateTimeParseErrorKind::Impossible:
      return "no possible date and time matching input";
    case DateTimeParseErrorKind::NotEnough:
      return "input is not enough for unique date and time";
    case DateTimeParseErrorKind::Invalid:
      return "input contains invalid characters";
    case DateTimeParseErrorKind::TooShort:
      return "premature end of input";
    case DateTimeParseErrorKind::TooLong:
      return "trailing input";
    case DateTimeParseErrorKind::BadFormat:
      return "bad or unsupported format string";
  }
  // Reached only if kind holds a value outside the named enumerators, as a cast can produce.
  return "unknown date-time parse error";
}

// Spellings follow the enumerators by hand, so renaming one means editing its text here.
std::string_view DateTimeParseError::kind_name() const {
  switch (kind) {
    case DateTimeParseErrorKind::OutOfRange:
      return "OutOfRange";
    case DateTimeParseErrorKind::Impossible:
      return "Impossible";
    case DateTimeParseErrorKind::NotEnough:
      return "NotEnough";
    case DateTimeParseErrorKind::Invalid:
      return "Invalid";
    case DateTimeParseErrorKind::TooShort:
      return "TooShort";
    case DateTimeParseErrorKind::TooLong:
      return "TooLong";
    case DateTimeParseErrorKind::BadFormat:
      return "BadFormat";
  }
  return "Unknown";
}

}  // namespace platform::time
