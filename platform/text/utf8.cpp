/*
 * Validates, decodes and encodes UTF-8. Validation and decoding share one step function, which
 * reads the width from the leading byte and checks the following bytes in order. Validation adds
 * up the lengths and stops at the first error, while decoding turns an error into a one-byte
 * U+FFFD, so both agree on what is valid.
 */
#include "platform/text/utf8.h"

#include <fmt/format.h>

namespace platform::text {
namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Sequence width announced by a leading byte; 0 for bytes that lead nothing.
int width_of(unsigned char b) {
  if (b < 0x80) return 1;
  // Continuation bytes end at 0xBF; 0xC0 and 0xC1 could only begin overlong forms of ASCII.
  if (b < 0xC2) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF5) return 4;
  return 0;
}

// The allowed range of the second byte, which rules out overlong forms,
// surrogates and values above U+10FFFF.
bool second_ok(unsigned char first, unsigned char second) {
  switch (first) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return is_cont(second);
  }
}

// Length of a valid sequence at `pos`, or the error as validate_utf8 reports it.
struct Step {
  std::size_t length;  // valid sequence length, or 0 on error
  // Empty on success as well as on truncation, so length has to be tested first.
  std::optional<std::size_t> error_len;
};

// Needs pos < text.size(), as the first byte is read unconditionally. Each later byte is judged as
// soon as it exists, so a wrong byte wins over a short text: E4 41 gives error length 1, but a
// final E4 B8 gives none.
Step step_at(std::string_view text, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const int width = width_of(b(0));
  if (width == 1) return {1, {}};
  if (width == 0) return {0, 1};
  if (left < 2) return {0, std::nullopt};
  if (width == 2) return is_cont(b(1)) ? Step{2, {}} : Step{0, 1};
  if (!second_ok(b(0), b(1))) return {0, 1};
  if (left < 3) return {0, std::nullopt};
  if (!is_cont(b(2))) return {0, 2};
  if (width == 3) return {3, {}};
  if (left < 4) return {0, std::nullopt};
  if (!is_cont(b(3))) return {0, 3};
  return {4, {}};
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Step s = step_at(text, pos);
    if (s.length == 0) return Utf8Error{pos, s.error_len};
    pos += s.length;
  }
  return std::nullopt;
}

CodePoint decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  const Step s = step_at(text, pos);
  if (s.length == 0) return {U'\uFFFD', 1};
  // The shifted mask keeps the leading byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // E4 B8 AD gives 0x4, then 0x138, then 0x4E2D.
  char32_t cp = b0 & (0x7F >> s.length);
  for (std::size_t i = 1; i < s.length; ++i) {
    cp = cp << 6 | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return {cp, s.length};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For U+4E2D the three bytes are 0xE0 | 0x4, 0x80 | 0x38 and 0x80 | 0x2D, that is E4 B8 AD.
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace platform::text
