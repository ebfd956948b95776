// Strict pull reader over a complete JSON text held in memory. It hands out one
// token at a time so that record decoders are written by hand without a DOM;
// strings without escapes are viewed in place. Errors carry the reader's fixed
// texts and the position (see error.h); after a failure the reader is spent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/error.h"

namespace platform::json {

// A number as it stood in the text: an integer that fits 64 bits, or anything
// with a fraction or an exponent (or an integer too wide for 64 bits).
struct Number {
  enum class Kind : std::uint8_t { PosInt, NegInt, Float };
  Kind kind = Kind::PosInt;
  std::uint64_t u = 0;  // PosInt
  std::int64_t i = 0;   // NegInt
  double f = 0;         // Float
};

class Reader {
 public:
  // Containers that may be open at once, plus one: 128 lets 127 nest.
  static constexpr std::uint8_t kDefaultBudget = 128;

  explicit Reader(std::string_view text, std::uint8_t budget = kDefaultBudget)
      : text_(text), budget_(budget) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // --- error state
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }

  // Fails with `message` at the last consumed byte (or the end of the input).
  bool fail(std::string_view message);
  // Fails with `message` at the byte under the cursor (peeked, not consumed).
  bool fail_here(std::string_view message);

  // --- cursor
  // Skips whitespace; false at the end of the input (no error is set).
  bool peek(char& c) {
    while (pos_ < text_.size()) {
      char ch = text_[pos_];
      if (ch != ' ' && ch != '\n' && ch != '\t' && ch != '\r') {
        c = ch;
        return true;
      }
      ++pos_;
    }
    return false;
  }
  // Like peek, but the end of the input is "EOF while parsing a value".
  bool peek_value(char& c) {
    if (peek(c)) return true;
    return fail("EOF while parsing a value");
  }
  void bump() { ++pos_; }
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return text_.size() - pos_; }

  // --- nesting budget (one unit per open object or array)
  bool enter() {
    if (budget_ == 1) return fail_here("recursion limit exceeded");
    --budget_;
    return true;
  }
  void leave() { ++budget_; }

  // --- scalars; each expects the cursor on the value's first byte
  // Consumes the first byte and then `rest` ("ull", "rue", "alse").
  bool parse_ident(std::string_view rest);
  // A string into `out` (replaced), escapes decoded, UTF-8 checked.
  bool parse_string(std::string& out);
  // A string as a view: into the text when it has no escapes, else into a
  // scratch buffer that the next string read reuses.
  bool parse_string_view(std::string_view& out);
  bool parse_number(Number& out);
  // Any value, however deep, without recursion and outside the budget.
  bool skip_value();

  // --- containers; the opening byte has been consumed
  // Next element of an array: `has` false once "]" is consumed.
  bool next_element(bool& first, bool& has);
  // Next key of an object, as a view like parse_string_view; `has` false once
  // "}" is consumed. The colon is left for expect_colon().
  bool next_key(bool& first, std::string_view& key, bool& has);
  bool expect_colon();
  // After the last member of a fixed-length array: "]" or an error.
  bool end_fixed_array();

  // --- type errors: describe the value under the cursor and fail
  // "invalid type: <found>, expected <expected>"; a byte that cannot begin a
  // value gives "expected value" instead.
  bool invalid_type(std::string_view expected);
  // "invalid value: integer `<n>`, expected <expected>".
  bool invalid_value(const Number& n, std::string_view expected);
  // "invalid type: floating point `<f>`, expected <expected>".
  bool invalid_float(double f, std::string_view expected);

  // Skips trailing whitespace; anything else is "trailing characters".
  bool finish();

 private:
  bool fail_at(std::size_t end, std::string_view message);
  bool scan_string(std::string& buf, std::string_view& out);
  bool decode_escape(std::string& buf);
  bool skip_string();
  bool check_utf8();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint8_t budget_;
  bool failed_ = false;
  Error error_;
  std::string scratch_;
  std::string skip_stack_;
};

// The found-value texts of type errors.
std::string describe_float(double f);
// The text of `s` in double quotes with quotes, backslashes and control
// characters escaped.
std::string quote_text(std::string_view s);

}  // namespace platform::json
