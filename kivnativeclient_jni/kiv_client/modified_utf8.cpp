/*
 * Converts text in both directions by decoding one sequence at a time to a code point and encoding
 * it again for the other side. One decoder serves both loops, and its two flags decide whether
 * surrogates and the two-byte NUL are accepted. Each step consumes at least one byte, so the loops
 * also end on malformed input.
 */
#include "kivnativeclient_jni/kiv_client/modified_utf8.h"

#include <cstdint>

#include "platform/text/utf8.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

using platform::text::append_utf8;

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// One 16-bit unit (or NUL) as modified UTF-8.
void append_modified_unit(std::string& out, char32_t unit) {
  // A zero byte would end the C string that JNI takes, so NUL is written as the pair C0 80.
  if (unit == 0) {
    out.push_back(static_cast<char>(0xC0));
    out.push_back(static_cast<char>(0x80));
  } else {
    append_utf8(out, unit);
  }
}

// Decodes one sequence of up to `max_length` bytes at `pos`: the code point and
// the bytes used, or U+FFFD and one byte when the sequence is invalid.
// `allow_surrogates` admits the three-byte surrogate forms of modified UTF-8.
std::pair<char32_t, std::size_t> decode_one(std::string_view in, std::size_t pos,
                                            bool allow_surrogates, bool allow_nul_pair) {
  // The caller guarantees pos < in.size(); every later byte is read only after `left` shows that
  // it exists.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[pos + i]); };
  const std::size_t left = in.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0 && left >= 2 && is_continuation(byte(1))) {
    char32_t cp = ((b0 & 0x1F) << 6) | (byte(1) & 0x3F);
    // Smaller values are overlong forms and are refused, except C0 80 when the caller allows it.
    if (cp >= 0x80 || (allow_nul_pair && cp == 0)) return {cp, 2};
  } else if ((b0 & 0xF0) == 0xE0 && left >= 3 && is_continuation(byte(1)) &&
             is_continuation(byte(2))) {
    char32_t cp = ((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (cp >= 0x800 && (!surrogate || allow_surrogates)) return {cp, 3};
  } else if ((b0 & 0xF8) == 0xF0 && left >= 4 && is_continuation(byte(1)) &&
             is_continuation(byte(2)) && is_continuation(byte(3))) {
    char32_t cp =
        ((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
  }
  // Using up just one byte lets decoding resume at the next one, so the truncated E2 82 gives two
  // replacements.
  return {kReplacement, 1};
}

}  // namespace

std::string modified_utf8_to_utf8(std::string_view modified) {
  std::string out;
  out.reserve(modified.size());
  std::size_t pos = 0;
  while (pos < modified.size()) {
    auto [cp, used] = decode_one(modified, pos, true, true);
    pos += used;
    // The second unit is consumed only if it completes the pair; otherwise the next turn decodes
    // it afresh. D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && pos < modified.size()) {
      auto [low, low_used] = decode_one(modified, pos, true, true);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos += low_used;
        append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
    append_utf8(out, cp);
  }
  return out;
}

std::string utf8_to_modified_utf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 4);
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    auto [cp, used] = decode_one(utf8, pos, false, false);
    pos += used;
    if (cp >= 0x10000) {
      // For U+1F600, v is 0xF600: the top ten bits give D83D, the low ten DE00.
      char32_t v = cp - 0x10000;
      append_modified_unit(out, 0xD800 + (v >> 10));
      append_modified_unit(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_modified_unit(out, cp);
    }
  }
  return out;
}

}  // namespace kivnativeclient_jni::kiv_client
