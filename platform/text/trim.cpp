/*
 * Shortens views from their ends without copying, so a result is usable only as long as the
 * caller's bytes are. White space is judged per code point, which means decoding forward at the
 * front and finding sequence starts backward at the end; the other trims compare single bytes.
 */
#include "platform/text/trim.h"

#include "platform/text/utf8.h"

namespace platform::text {

bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const CodePoint cp = decode_utf8_at(text, begin);
    // A bad byte decodes as U+FFFD, which is not white space.
    if (!is_unicode_whitespace(cp.value)) break;
    begin += cp.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const CodePoint cp = decode_utf8_at(text, start);
    // The sequence must end exactly at the current end. After a letter, U+3000 plus a stray 0x80
    // decodes to 3 of the 4 bytes, so the stray byte stops the trim.
    if (start + cp.length != end || !is_unicode_whitespace(cp.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
  const std::size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(chars);
  return text.substr(begin, end - begin + 1);
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace platform::text
