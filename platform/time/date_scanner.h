// The cursor the RFC 3339 and RFC 2822 parsers share: it reads fixed fields
// and reports the parse-error kinds, and builds the UTC instant at the end.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/time/parse_error.h"
#include "platform/time/utc_time.h"

namespace platform::time::detail {

template <class T>
using ParseResult = std::expected<T, DateTimeParseError>;

inline std::unexpected<DateTimeParseError> parse_fail(DateTimeParseErrorKind kind) {
  return std::unexpected(DateTimeParseError{kind});
}

class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void advance(std::size_t n = 1) { pos_ += n; }
  std::string_view rest() const { return text_.substr(pos_); }

  // The end of the text is TooShort, another character Invalid.
  DateTimeParseErrorKind missing() const {
    return at_end() ? DateTimeParseErrorKind::TooShort : DateTimeParseErrorKind::Invalid;
  }

  ParseResult<void> expect(char c) {
    if (peek() != c || at_end()) return parse_fail(missing());
    ++pos_;
    return {};
  }

  // Exactly `n` decimal digits.
  ParseResult<std::int64_t> digits(std::size_t n) {
    std::int64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = peek();
      if (at_end() || c < '0' || c > '9') return parse_fail(missing());
      v = v * 10 + (c - '0');
      ++pos_;
    }
    return v;
  }

  // From `min` to `max` digits; counts how many were read.
  ParseResult<std::int64_t> digits_between(std::size_t min, std::size_t max, std::size_t* count) {
    std::int64_t v = 0;
    std::size_t n = 0;
    while (n < max && !at_end() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + (peek() - '0');
      ++pos_;
      ++n;
    }
    if (n < min) return parse_fail(missing());
    if (count != nullptr) *count = n;
    return v;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The instant of a civil date and time at `offset_seconds` east of UTC; a
// nonexistent date or an instant beyond UtcTime's range is OutOfRange. A
// second of 60 (a leap second) counts as the first second of the next minute.
ParseResult<UtcTime> make_utc(std::int64_t year, std::int64_t month, std::int64_t day,
                              std::int64_t hour, std::int64_t minute, std::int64_t second,
                              std::int64_t nanos, std::int64_t offset_seconds);

}  // namespace platform::time::detail
