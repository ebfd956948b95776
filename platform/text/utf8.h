// UTF-8 validation with the position and length of the first bad sequence,
// and decoding of single code points from valid text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

struct Utf8Error {
  // Bytes before the bad sequence, all valid.
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence; none when the text ends inside a sequence
  // that could still have been completed.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string message() const;
};

// Nothing for valid UTF-8 (overlong forms, surrogates and values above
// U+10FFFF are invalid), else where and how it first goes wrong.
std::optional<Utf8Error> validate_utf8(std::string_view text);
inline bool is_valid_utf8(std::string_view text) { return !validate_utf8(text).has_value(); }

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes taken from the text, at least 1
};

// The code point starting at `pos` (< text.size()). A byte that does not start
// a valid sequence gives U+FFFD with length 1, so a walk always advances.
CodePoint decode_utf8_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `cp` (up to U+10FFFF); a surrogate gets the
// three-byte form, as modified UTF-8 writes one.
void append_utf8(std::string& out, char32_t cp);

}  // namespace platform::text
