/*
 * Converts a UTF-8 domain to ASCII and implements the Punycode coder this needs. domain_to_ascii
 * decodes the text, maps it code point by code point, and only then splits it at dots, since
 * several characters map to a dot. Each label goes to process_label, which passes ASCII through,
 * verifies labels already carrying the "xn--" prefix by decoding them, and encodes the others.
 * Encoder and decoder must keep the same n, delta and bias steps, because the digits mean nothing
 * without that shared state.
 */
#include "platform/url/idna.h"

#include "platform/text/utf8.h"

#include <locale.h>

#include <cwctype>
#include <limits>

namespace platform::url {
namespace {

constexpr char32_t kBase = 36;
constexpr char32_t kTMin = 1;
constexpr char32_t kTMax = 26;
constexpr char32_t kSkew = 38;
constexpr char32_t kDamp = 700;
constexpr char32_t kInitialBias = 72;
constexpr char32_t kInitialN = 0x80;

// Sets the bias for the next number from the size of the last one, so that typical deltas take few
// digits. The first delta is damped harder, as it includes the jump from 0x80 up to the script in
// use. For 745 with 6 points, 745 / 700 leaves 1 and the new bias is 36 * 1 / 39 = 0.
char32_t adapt(char32_t delta, char32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  char32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char encode_digit(char32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<char32_t> decode_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<char32_t>(c - '0' + 26);
  if (c >= 'a' && c <= 'z') return static_cast<char32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<char32_t>(c - 'A');
  return std::nullopt;
}

bool decode_utf8(std::string_view in, std::u32string& out) {
  // Validation comes first, so the loop below decodes text already known to be well formed.
  if (!text::is_valid_utf8(in)) return false;
  for (std::size_t i = 0; i < in.size();) {
    auto cp = text::decode_utf8_at(in, i);
    out.push_back(cp.value);
    i += cp.length;
  }
  return true;
}

void append_utf8(std::u32string_view in, std::string& out) {
  for (char32_t c : in) text::append_utf8(out, c);
}

// The C.UTF-8 locale carries the Unicode simple lower-case mapping; it is made
// once and never changed, and using it does not touch the process locale.
char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  // If the locale cannot be made, non-ASCII letters stay as they are while ASCII is still lowered
  // above.
  if (locale == locale_t{}) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

bool is_ignored(char32_t c) {
  return c == 0xAD || c == 0x34F || c == 0x200B || c == 0x2060 || c == 0xFEFF ||
         (c >= 0x180B && c <= 0x180D) || (c >= 0xFE00 && c <= 0xFE0F);
}

bool is_label_separator(char32_t c) {
  return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}

// Characters that no domain label may hold once mapped. Joiners are refused
// outright rather than checked against their contextual rules.
bool is_disallowed(char32_t c) {
  // The mask test matches the last two code points of every plane, such as 0xFFFF and 0x1FFFE.
  return (c >= 0x80 && c <= 0x9F) || c == 0x200C || c == 0x200D || c == 0x2028 || c == 0x2029 ||
         (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE ||
         c == 0xFFFD || c >= 0xE0000;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
         (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-';
}

bool is_ascii(std::u32string_view s) {
  for (char32_t c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Expects a label that is already mapped. An empty label counts as ASCII and comes back empty, so
// a trailing dot in the domain survives.
std::optional<std::string> process_label(const std::u32string& label) {
  std::string out;
  if (is_ascii(label)) {
    append_utf8(label, out);
    if (starts_with_ace_prefix(out)) {
      auto decoded = punycode_decode(std::string_view(out).substr(4));
      // A prefixed label must decode to something that needed encoding; pure ASCII or nothing
      // behind the prefix is refused.
      if (!decoded || decoded->empty() || is_ascii(*decoded)) return std::nullopt;
      for (char32_t c : *decoded) {
        // The decoded text did not go through the mapping loop, so upper-case and disallowed
        // characters have to be caught here.
        if (is_disallowed(c) || to_lower(c) != c) return std::nullopt;
      }
    }
    return out;
  }
  auto encoded = punycode_encode(label);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

}  // namespace

// Writes the ASCII characters first, then one variable-length number for each other character, in
// rising code point order. "bücher" gives "bcher-", then delta (0xFC - 0x80) * 6 + 1 = 745, whose
// digits 10, 21 and 0 make "kva".
std::optional<std::string> punycode_encode(std::u32string_view label) {
  std::string out;
  for (char32_t c : label) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const std::size_t basic = out.size();
  std::size_t handled = basic;
  if (basic > 0) out.push_back('-');
  char32_t n = kInitialN;
  char32_t delta = 0;
  char32_t bias = kInitialBias;
  constexpr char32_t kMax = std::numeric_limits<char32_t>::max();
  while (handled < label.size()) {
    char32_t m = kMax;
    // Finds the smallest code point not yet handled. The loop condition guarantees that one is
    // left.
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    // Dividing the remaining room avoids the overflow that the multiplication below could cause.
    if (m - n > (kMax - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * static_cast<char32_t>(handled + 1);
    n = m;
    for (char32_t c : label) {
      // Counts the positions passed over; a wrap to zero means overflow.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      char32_t q = delta;
      for (char32_t k = kBase;; k += kBase) {
        // The threshold is clamped to 1..26. A digit below it ends the number, which is how the
        // decoder finds where the next begins.
        char32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out.push_back(encode_digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(encode_digit(q));
      bias = adapt(delta, static_cast<char32_t>(handled + 1), handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// Reverses the encoder: "bcher-kva" yields i = 745, and with 6 places n grows by 745 / 6 = 124 to
// 0xFC, while the remainder 1 is the position to insert at.
std::optional<std::u32string> punycode_decode(std::string_view encoded) {
  std::u32string out;
  std::size_t start = 0;
  // The last dash is the separator, since the literal part may itself contain dashes.
  if (auto dash = encoded.rfind('-'); dash != std::string_view::npos) {
    for (std::size_t i = 0; i < dash; ++i) {
      auto c = static_cast<unsigned char>(encoded[i]);
      if (c >= 0x80) return std::nullopt;
      out.push_back(c);
    }
    start = dash + 1;
  }
  char32_t n = kInitialN;
  char32_t i = 0;
  char32_t bias = kInitialBias;
  constexpr char32_t kMax = 0x10FFFF;
  for (std::size_t pos = start; pos < encoded.size();) {
    char32_t old_i = i;
    char32_t w = 1;
    for (char32_t k = kBase;; k += kBase) {
      if (pos >= encoded.size()) return std::nullopt;
      auto digit = decode_digit(encoded[pos++]);
      if (!digit) return std::nullopt;
      if (*digit > (std::numeric_limits<char32_t>::max() - i) / w) return std::nullopt;
      i += *digit * w;
      char32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (*digit < t) break;
      if (w > std::numeric_limits<char32_t>::max() / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    auto count = static_cast<char32_t>(out.size() + 1);
    // old_i is zero only for the first number, because `i` is incremented after each insertion.
    bias = adapt(i - old_i, count, old_i == 0);
    if (i / count > kMax - n) return std::nullopt;
    n += i / count;
    i %= count;
    // Surrogates are refused, as they are not characters and have no valid UTF-8 form.
    if (n > kMax || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, n);
    ++i;
  }
  return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::u32string points;
  if (!decode_utf8(domain, points)) return std::nullopt;

  std::u32string mapped;
  mapped.reserve(points.size());
  for (char32_t c : points) {
    if (is_ignored(c)) continue;
    if (is_label_separator(c)) {
      mapped.push_back('.');
      continue;
    }
    // Must precede lower-casing: 0xFF21 becomes "A" here and "a" on the next line.
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;  // full-width ASCII forms
    c = to_lower(c);
    if (is_disallowed(c)) return std::nullopt;
    mapped.push_back(c);
  }

  std::string out;
  std::size_t begin = 0;
  while (true) {
    std::size_t end = mapped.find(U'.', begin);
    std::u32string label = mapped.substr(begin, end == std::u32string::npos ? end : end - begin);
    auto ascii = process_label(label);
    if (!ascii) return std::nullopt;
    out += *ascii;
    if (end == std::u32string::npos) break;
    out.push_back('.');
    begin = end + 1;
  }
  return out;
}

}  // namespace platform::url
