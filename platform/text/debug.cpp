/*
 * Builds a double-quoted, escaped rendering by walking the text one code point at a time. Each
 * step decodes at the current offset, picks a short escape, a hex escape or a plain copy, and
 * moves on by the decoded length. Output is appended to the caller's string, so lists and maps
 * grow in one buffer.
 */
#include "platform/text/debug.h"

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace platform::text {
namespace {

bool is_unprintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;
  switch (cp) {
    case 0xAD:
    case 0x061C:
    case 0x180E:
    case 0xFEFF:
      return true;
    default:
      return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
             (cp >= 0x2060 && cp <= 0x206F) || (cp >= 0xFFF0 && cp <= 0xFFF8) ||
             (cp >= 0xE000 && cp <= 0xF8FF);
  }
}

// Combining marks are shown escaped only where they have nothing to combine with.
bool is_combining_mark(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F);
}

}  // namespace

void append_debug_str(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const CodePoint cp = decode_utf8_at(text, pos);
    switch (cp.value) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      default:
        if (is_unprintable(cp.value) || (pos == 0 && is_combining_mark(cp.value))) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp.value));
        } else if (cp.value == U'\uFFFD' && cp.length == 1) {
          // Length 1 marks a failed decode; a real U+FFFD in the text takes three bytes and is
          // copied below.
          append_utf8(out, cp.value);
        } else {
          out.append(text.substr(pos, cp.length));
        }
    }
    pos += cp.length;
  }
  out.push_back('"');
}

std::string debug_str(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_str(out, text);
  return out;
}

}  // namespace platform::text
