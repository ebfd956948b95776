/*
 * Converts between raw bytes and their percent-encoded form, one byte at a time and without regard
 * to character boundaries. The encoder copies bytes in the caller's set and escapes the others.
 */
#include "platform/url/percent.h"

#include "platform/text/ascii.h"

namespace platform::url {

using text::hex_digit_value;

void append_percent_encoded(std::string& out, std::string_view text, const AsciiSet& keep) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (char c : text) {
    if (keep.contains(c)) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0x0F]);
    }
  }
}

std::string percent_encode(std::string_view text, const AsciiSet& keep) {
  std::string out;
  // Only an estimate; text that is mostly escaped needs up to three times its size and makes the
  // string grow.
  out.reserve(text.size() * 2);
  append_percent_encoded(out, text, keep);
  return out;
}

// Decodes in a single pass and does not rescan its output, so "%2541" becomes "%41", not "A".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hex_digit_value(text[i + 1]) << 4 | hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace platform::url
