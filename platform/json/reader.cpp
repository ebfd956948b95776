/*
 * Scans JSON text in a single forward pass and turns it into strings, numbers and container steps,
 * or into one positioned error. The methods move a shared cursor, pos_, over text_ and return
 * false on failure, which callers pass straight up. All failures go through fail_at, which keeps
 * the first one and works out its line and column. Callers walk containers with next_element, or
 * with next_key and expect_colon, read or skip each value between those steps, and call finish at
 * the end. Strings with escapes are decoded into a buffer, and skipping keeps its own stack of
 * open containers.
 */
#include "platform/json/reader.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

namespace platform::json {
namespace {

// Byte classes inside a string: 0 plain, 1 quote, 2 backslash, 3 control, 4 non-ASCII.
constexpr std::array<std::uint8_t, 256> make_string_classes() {
  // Entries not set below stay 0, so ordinary ASCII, including 0x7F, is plain and the string
  // scanner can run over it with one lookup per byte.
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int i = 0x80; i < 0x100; ++i) t[i] = 4;
  return t;
}
constexpr auto kStringClass = make_string_classes();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string describe_float(double f) {
  // Shortest round-trip digits in plain notation, always with a decimal point.
  char buf[512];
  // Fixed notation of a double can be long: the largest needs 309 digits, and tiny ones somewhat
  // over 320 characters. 512 bytes hold either with room to spare.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string quote_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // Without the cast, a platform with signed char would see bytes from 0x80 up as negative
        // and escape them as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

bool Reader::fail_at(std::size_t end, std::string_view message) {
  // The first error wins: outer readers that fail in turn cannot replace the more precise one.
  if (failed_) return false;
  failed_ = true;
  // fail_here passes pos_ + 1, which would be one too many at the end of the text.
  end = std::min(end, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ = Error{std::string(message), line, end - line_start};
  return false;
}

// For a byte already consumed: the column is that of the byte just before pos_. fail_here is for a
// byte that was looked at but not consumed, so choosing the wrong one shifts the column by one.
bool Reader::fail(std::string_view message) { return fail_at(pos_, message); }
bool Reader::fail_here(std::string_view message) { return fail_at(pos_ + 1, message); }

// Expects pos_ on the first letter, which the caller has already matched; rest holds the remaining
// letters. Nothing checks what follows the word, so that is left to the next step.
bool Reader::parse_ident(std::string_view rest) {
  ++pos_;
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    char c = text_[pos_++];
    if (c != expected) return fail("expected ident");
  }
  return true;
}

bool Reader::check_utf8() {
  // pos_ is on a byte >= 0x80; on success it moves past the sequence.
  auto byte = [&](std::size_t i) -> int {
    return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1;
  };
  int b0 = byte(pos_);
  int need;
  int lo = 0x80, hi = 0xBF;
  // Lead bytes C0 and C1 could only start overlong forms, and those above F4 would exceed
  // U+10FFFF, so they are refused outright.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // Only the second byte has a narrower range: after E0 it rules out overlong forms, after ED
    // the surrogates. The F0 and F4 limits below likewise rule out overlong forms and values above
    // U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return fail_here("invalid unicode code point");
  }
  for (int k = 1; k <= need; ++k) {
    int b = byte(pos_ + k);
    if (b < 0) {
      // A sequence cut off by the end of input is reported as an unfinished string, at the full
      // length of the text, not as a bad code point.
      pos_ = text_.size();
      return fail("EOF while parsing a string");
    }
    int l = k == 1 ? lo : 0x80;
    int h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // Moves to the offending byte, so that the column is its own and not that of the lead byte.
      pos_ += k;
      return fail_here("invalid unicode code point");
    }
  }
  pos_ += need + 1;
  return true;
}

bool Reader::decode_escape(std::string& buf) {
  // pos_ is on the backslash.
  ++pos_;
  if (pos_ >= text_.size()) return fail("EOF while parsing a string");
  char c = text_[pos_++];
  switch (c) {
    case '"':
      buf.push_back('"');
      return true;
    case '\\':
      buf.push_back('\\');
      return true;
    case '/':
      buf.push_back('/');
      return true;
    case 'b':
      buf.push_back('\b');
      return true;
    case 'f':
      buf.push_back('\f');
      return true;
    case 'n':
      buf.push_back('\n');
      return true;
    case 'r':
      buf.push_back('\r');
      return true;
    case 't':
      buf.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail("invalid escape");
  }
  // Reads exactly four hex digits. pos_ is already past a bad digit when it fails, so that digit
  // is the reported byte.
  auto hex4 = [&](std::uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      int h = text::hex_digit_value(text_[pos_++]);
      if (h < 0) return fail("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  };
  std::uint32_t cp;
  if (!hex4(cp)) return false;
  // A low half may come only right after a high half, and that case is consumed below.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ + 1 >= text_.size()) {
      pos_ = text_.size();
      return fail("EOF while parsing a string");
    }
    if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      return fail_here("unexpected end of hex escape");
    }
    pos_ += 2;
    std::uint32_t low;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  text::append_utf8(buf, cp);
  return true;
}

// Without escapes, out is a view into text_ and buf is left untouched. With escapes, the decoded
// text is gathered in buf and out views that, so it lasts only until buf changes.
bool Reader::scan_string(std::string& buf, std::string_view& out) {
  // pos_ is on the opening quote.
  ++pos_;
  const std::size_t start = pos_;
  bool escaped = false;
  std::size_t run = pos_;  // start of the raw run not yet copied to buf
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  while (true) {
    while (pos_ < n && kStringClass[bytes[pos_]] == 0) ++pos_;
    if (pos_ >= n) return fail("EOF while parsing a string");
    switch (kStringClass[bytes[pos_]]) {
      case 1:
        if (!escaped) {
          out = text_.substr(start, pos_ - start);
        } else {
          buf.append(text_.data() + run, pos_ - run);
          out = buf;
        }
        ++pos_;
        return true;
      case 2:
        // Clearing waits for the first escape, since buf may hold content from an earlier string.
        if (!escaped) {
          buf.clear();
          escaped = true;
        }
        buf.append(text_.data() + run, pos_ - run);
        if (!decode_escape(buf)) return false;
        // The next raw run starts after the escape. In a\nb the run "a" is copied, the escape adds
        // a newline, and "b" is copied at the closing quote.
        run = pos_;
        break;
      case 3:
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      default:
        // Valid multi-byte text is not copied here; it stays part of the current raw run.
        if (!check_utf8()) return false;
        break;
    }
  }
}

bool Reader::parse_string(std::string& out) {
  std::string_view view;
  // Escapes are decoded straight into `out`; a plain string is copied once.
  if (!scan_string(out, view)) return false;
  // Equal pointers mean that the escapes were decoded into out itself, which already holds the
  // result.
  if (view.data() != out.data()) out.assign(view);
  return true;
}

// The view may point into scratch_, which the next escaped string overwrites, so it must be used
// or copied before another string is viewed or skipped.
bool Reader::parse_string_view(std::string_view& out) { return scan_string(scratch_, out); }

bool Reader::skip_string() {
  std::string_view ignored;
  return scan_string(scratch_, ignored);
}

// Checks the JSON grammar by hand, gathering an integer on the way, and leaves the conversion of
// floats to from_chars. Expects pos_ on a minus sign or on the byte to be judged as the first
// digit.
bool Reader::parse_number(Number& out) {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
    if (pos_ >= n) return fail("EOF while parsing a value");
  }
  std::uint64_t value = 0;
  bool overflow = false;
  std::size_t int_digits = 0;  // significant digits of the integer part
  char c = text_[pos_];
  if (c == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_])) return fail_here("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (pos_ < n && is_digit(text_[pos_])) {
      auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying. With 1844674407370955161 gathered so far, a final 5 still fits
      // and gives the largest value, while a 6 sets overflow and sends the number down the
      // floating point path.
      if (value > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) value = value * 10 + d;
      ++int_digits;
      ++pos_;
    }
  } else {
    return fail_here("invalid number");
  }
  bool is_float = false;
  std::size_t frac_leading_zeros = 0;
  std::int64_t exponent = 0;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) return fail("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_here("invalid number");
    // Zeros after the point count only when the integer part is 0, as in 0.001, where they lower
    // the magnitude by two.
    bool leading = int_digits == 0;
    while (pos_ < n && is_digit(text_[pos_])) {
      if (leading && text_[pos_] == '0') {
        ++frac_leading_zeros;
      } else {
        leading = false;
      }
      ++pos_;
    }
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) {
      exp_negative = text_[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= n) return fail("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_here("invalid number");
    while (pos_ < n && is_digit(text_[pos_])) {
      // Stops growing at a billion, so an endless exponent cannot overflow, yet remains far
      // outside the range of a double.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      out = Number{Number::Kind::PosInt, value, 0, 0};
      return true;
    }
    // "-0" is the integer 0; integers below the signed range are read as
    // floating point.
    if (value == 0) {
      out = Number{Number::Kind::PosInt, 0, 0, 0};
      return true;
    }
    if (value <= (std::uint64_t{1} << 63)) {
      // Negating as unsigned is well defined even for 2^63, which becomes the smallest signed
      // value.
      out = Number{Number::Kind::NegInt, 0, static_cast<std::int64_t>(0 - value), 0};
      return true;
    }
  }
  double f = 0;
  // from_chars reports both too large and too small as out of range and leaves f alone, so the
  // direction is worked out below: 1e999 gives 1 + 999 and fails, 1e-999 gives 1 - 999 and becomes
  // zero.
  auto res = std::from_chars(text_.data() + start, text_.data() + pos_, f);
  if (res.ec == std::errc::result_out_of_range) {
    // Decimal magnitude of the number: beyond the largest double is an
    // error, below the smallest is zero.
    std::int64_t magnitude = int_digits > 0
                                 ? static_cast<std::int64_t>(int_digits) + exponent
                                 : exponent - static_cast<std::int64_t>(frac_leading_zeros);
    if (magnitude > 0) return fail("number out of range");
    f = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc{}) {
    return fail("invalid number");
  }
  out = Number{Number::Kind::Float, 0, 0, f};
  return true;
}

// Called once before each element, after the opening bracket has been consumed and with first
// initially true. When has comes back false, the closing bracket is consumed too.
bool Reader::next_element(bool& first, bool& has) {
  char c = 0;
  if (!peek(c)) return fail("EOF while parsing a list");
  if (c == ']') {
    ++pos_;
    has = false;
    return true;
  }
  if (first) {
    first = false;
    has = true;
    return true;
  }
  if (c != ',') return fail_here("expected `,` or `]`");
  ++pos_;
  // A comma promises a value, so input ending here is reported as a missing value, not as an
  // unfinished list.
  if (!peek_value(c)) return false;
  if (c == ']') return fail_here("trailing comma");
  has = true;
  return true;
}

// Leaves pos_ just after the key; the caller goes on with expect_colon and the value. The key may
// view scratch_, so it must be matched before the value is read.
bool Reader::next_key(bool& first, std::string_view& key, bool& has) {
  char c = 0;
  if (!peek(c)) return fail("EOF while parsing an object");
  if (c == '}') {
    ++pos_;
    has = false;
    return true;
  }
  if (!first) {
    if (c != ',') return fail_here("expected `,` or `}`");
    ++pos_;
    if (!peek_value(c)) return false;
    if (c == '}') return fail_here("trailing comma");
  }
  first = false;
  if (c != '"') return fail_here("key must be a string");
  has = true;
  return parse_string_view(key);
}

bool Reader::expect_colon() {
  char c = 0;
  if (!peek(c)) return fail("EOF while parsing an object");
  if (c != ':') return fail_here("expected `:`");
  ++pos_;
  return true;
}

// Used when all expected elements have been read. Another element after the comma is reported at
// its first byte, and a bare closing bracket there as a trailing comma.
bool Reader::end_fixed_array() {
  char c = 0;
  if (!peek(c)) return fail("EOF while parsing a list");
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    if (peek(c) && c == ']') return fail_here("trailing comma");
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
  }
  return fail_here("trailing characters");
}

// Skipped values are checked as strictly as read ones: bad escapes, invalid UTF-8 and out of range
// numbers still fail.
bool Reader::skip_value() {
  // An explicit stack of open containers ('[' or '{') keeps deep input from
  // recursing; it lives in the reader so repeated skips reuse its storage.
  skip_stack_.clear();
  char c = 0;
  while (true) {
    // A value is due.
    if (!peek_value(c)) return false;
    switch (c) {
      case '"':
        if (!skip_string()) return false;
        break;
      case 'n':
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        if (!parse_ident("alse")) return false;
        break;
      case '[':
        ++pos_;
        if (!peek(c)) return fail("EOF while parsing a list");
        if (c == ']') {
          ++pos_;
          break;
        }
        skip_stack_.push_back('[');
        continue;
      case '{':
        ++pos_;
        if (!peek(c)) return fail("EOF while parsing an object");
        if (c == '}') {
          ++pos_;
          break;
        }
        if (c != '"') return fail_here("key must be a string");
        if (!skip_string() || !expect_colon()) return false;
        skip_stack_.push_back('{');
        // The first key and its colon are consumed before the loop restarts, so that, as in an
        // array, the next thing due is a value.
        continue;
      default:
        if (c == '-' || is_digit(c)) {
          Number ignored;
          if (!parse_number(ignored)) return false;
          break;
        }
        return fail_here("expected value");
    }
    // A value is complete: close containers or move to the next element.
    while (true) {
      // In [[1],2] the 1 completes, the first closing bracket pops the inner list, which is itself
      // a complete value, and the comma then sends control back for the 2.
      if (skip_stack_.empty()) return true;
      const bool in_array = skip_stack_.back() == '[';
      if (!peek(c))
        return fail(in_array ? "EOF while parsing a list" : "EOF while parsing an object");
      if (c == (in_array ? ']' : '}')) {
        ++pos_;
        skip_stack_.pop_back();
        continue;
      }
      if (c != ',') return fail_here(in_array ? "expected `,` or `]`" : "expected `,` or `}`");
      ++pos_;
      if (!peek_value(c)) return false;
      if (c == (in_array ? ']' : '}')) return fail_here("trailing comma");
      if (!in_array) {
        if (c != '"') return fail_here("key must be a string");
        if (!skip_string() || !expect_colon()) return false;
      }
      break;
    }
  }
}

// Reads the value actually found in order to describe it, which leaves pos_ after its last byte,
// where the error points. If that value is malformed, its own syntax error is reported instead. It
// returns false in every case.
bool Reader::invalid_type(std::string_view expected) {
  char c = 0;
  if (!peek_value(c)) return false;
  std::string found;
  switch (c) {
    case 'n':
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string_view s;
      if (!parse_string_view(s)) return false;
      found = "string " + quote_text(s);
      break;
    }
    case '[':
      // Containers are not read through, so the error points at the opening bracket.
      return fail_here(fmt::format("invalid type: sequence, expected {}", expected));
    case '{':
      return fail_here(fmt::format("invalid type: map, expected {}", expected));
    default: {
      if (c != '-' && !is_digit(c)) return fail_here("expected value");
      Number n;
      if (!parse_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::PosInt:
          found = fmt::format("integer `{}`", n.u);
          break;
        case Number::Kind::NegInt:
          found = fmt::format("integer `{}`", n.i);
          break;
        case Number::Kind::Float:
          found = fmt::format("floating point `{}`", describe_float(n.f));
          break;
      }
    }
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Expects pos_ just after the number, as parse_number leaves it. A float counts as a wrong type,
// an integer out of range as a wrong value.
bool Reader::invalid_value(const Number& n, std::string_view expected) {
  if (n.kind == Number::Kind::Float) return invalid_float(n.f, expected);
  if (n.kind == Number::Kind::PosInt) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected));
  }
  return fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected));
}

bool Reader::invalid_float(double f, std::string_view expected) {
  return fail(
      fmt::format("invalid type: floating point `{}`, expected {}", describe_float(f), expected));
}

// Call after the top-level value: it fails on the first byte that peek still finds.
bool Reader::finish() {
  char c = 0;
  if (peek(c)) return fail_here("trailing characters");
  return true;
}

}  // namespace platform::json
