/*
 * Turns the values a Reader delivers into typed results, and supplies the steps from which
 * read_record builds a record. The scalar readers peek at the first character to choose between
 * reading and a type error, so a wrong kind is reported before anything is parsed. For a record,
 * begin_record picks the form; the keyed form then loops over next_record_member with one
 * RecordCursor and finishes with end_keyed_record, while the array form asks next_record_element
 * for each position. A false return ends the whole read, and outputs may then be partly filled.
 */
#include "platform/json/decode.h"

#include <fmt/format.h>

#include <bit>

namespace platform::json {
namespace {

bool is_number_start(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// An integer of kind T; `word` names the kind in error texts.
template <class T>
bool read_integer(Reader& r, T& out, std::string_view word) {
  char c = 0;
  if (!r.peek_value(c)) return false;
  if (!is_number_start(c)) return r.invalid_type(word);
  Number n;
  if (!r.parse_number(n)) return false;
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  switch (n.kind) {
    case Number::Kind::PosInt:
      // The maximum of T is never negative, so the cast keeps its value. For a 32-bit signed T,
      // 2147483647 passes and 2147483648 is refused.
      if (n.u > static_cast<std::uint64_t>(hi)) return r.invalid_value(n, word);
      out = static_cast<T>(n.u);
      return true;
    case Number::Kind::NegInt:
      // A negative number cannot fit an unsigned kind, so no range check is needed; signed kinds
      // only have to check the lower bound here.
      if constexpr (std::is_unsigned_v<T>) {
        return r.invalid_value(n, word);
      } else {
        if (n.i < static_cast<std::int64_t>(lo)) return r.invalid_value(n, word);
        out = static_cast<T>(n.i);
        return true;
      }
    // A number parsed as a float is refused even when its value is whole; nothing is rounded or
    // truncated.
    case Number::Kind::Float:
      return r.invalid_float(n.f, word);
  }
  return false;
}

}  // namespace

bool read_text(Reader& r, std::string& out) {
  char c = 0;
  if (!r.peek_value(c)) return false;
  if (c != '"') return r.invalid_type("a string");
  return r.parse_string(out);
}

bool read_bool(Reader& r, bool& out) {
  char c = 0;
  if (!r.peek_value(c)) return false;
  if (c == 't') {
    // Set before the rest of the word is checked, so `out` means something only when the function
    // returns true: "trux" leaves it true but fails.
    out = true;
    return r.parse_ident("rue");
  }
  if (c == 'f') {
    out = false;
    return r.parse_ident("alse");
  }
  return r.invalid_type("a boolean");
}

bool read_i64(Reader& r, std::int64_t& out) { return read_integer(r, out, kI64); }
bool read_isize(Reader& r, std::int64_t& out) { return read_integer(r, out, kIsize); }
bool read_i32(Reader& r, std::int32_t& out) { return read_integer(r, out, kI32); }
bool read_u16(Reader& r, std::uint16_t& out) { return read_integer(r, out, kU16); }
bool read_u32(Reader& r, std::uint32_t& out) { return read_integer(r, out, kU32); }
bool read_u64(Reader& r, std::uint64_t& out) { return read_integer(r, out, kU64); }

bool read_null_if_next(Reader& r, bool& is_null) {
  char c = 0;
  if (!r.peek_value(c)) return false;
  is_null = c == 'n';
  return !is_null || r.parse_ident("ull");
}

bool read_text_list(Reader& r, std::vector<std::string>& out) {
  return read_list(r, out, read_text);
}

bool read_text_map(Reader& r, TextMap& out) {
  return read_map(r, [&out](Reader& r, std::string key) {
    std::string value;
    if (!read_text(r, value)) return false;
    // insert_or_assign makes the last of several equal keys win, where emplace would keep the
    // first: {"a":"1","a":"2"} gives a = "2".
    out.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
}

std::string expected_variants(std::span<const std::string_view> texts) {
  if (texts.empty()) return "there are no variants";
  if (texts.size() == 1) return fmt::format("`{}`", texts[0]);
  if (texts.size() == 2) return fmt::format("`{}` or `{}`", texts[0], texts[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", texts[i]);
  }
  return out;
}

namespace {

bool match_variant(Reader& r, std::string_view text, std::span<const std::string_view> texts,
                   std::size_t& index) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) {
      index = i;
      return true;
    }
  }
  // With the variants a and b, the text c gives "unknown variant `c`, expected `a` or `b`".
  // `index` is left untouched.
  return r.fail(fmt::format("unknown variant `{}`, expected {}", text, expected_variants(texts)));
}

}  // namespace

bool read_enum(Reader& r, std::span<const std::string_view> texts, std::size_t& index) {
  char c = 0;
  if (!r.peek_value(c)) return false;
  if (c == '"') {
    std::string_view text;
    return r.parse_string_view(text) && match_variant(r, text, texts, index);
  }
  if (c != '{') return r.fail_here("expected value");
  if (!r.enter()) return false;
  r.bump();
  if (!r.peek_value(c)) return false;
  // An empty object also ends here, because its "}" stands where the key should start.
  if (c != '"') return r.invalid_type("variant identifier");
  std::string_view text;
  if (!r.parse_string_view(text) || !match_variant(r, text, texts, index)) return false;
  if (!r.expect_colon()) return false;
  bool is_null = false;
  if (!r.peek_value(c)) return false;
  if (c == 'n') {
    if (!read_null_if_next(r, is_null)) return false;
  } else {
    return r.invalid_type("unit");
  }
  if (!r.peek(c)) return r.fail("EOF while parsing an object");
  // A comma fails here too, which is how a second key is refused.
  if (c != '}') return r.fail_here("expected value");
  r.bump();
  r.leave();
  return true;
}

int RecordSpec::match(std::string_view key, std::size_t hint) const {
  // The hint is one past the last member matched, so it can equal keys.size() and needs the bounds
  // check. Aliases are searched last, so a canonical key wins over an alias with the same text.
  if (hint < keys.size() && keys[hint] == key) return static_cast<int>(hint);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (const Alias& a : aliases) {
    if (a.key == key) return a.member;
  }
  return -1;
}

bool begin_record(Reader& r, const RecordSpec& spec, bool& array_form) {
  char c = 0;
  if (!r.peek_value(c)) return false;
  if (c != '{' && c != '[') return r.invalid_type(spec.name);
  array_form = c == '[';
  if (!r.enter()) return false;
  r.bump();
  return true;
}

bool next_record_member(Reader& r, const RecordSpec& spec, RecordCursor& cur, int& member) {
  while (true) {
    std::string_view key;
    bool has = false;
    if (!r.next_key(cur.first, key, has)) return false;
    if (!has) {
      member = -1;
      return true;
    }
    int index = spec.match(key, cur.hint);
    if (index < 0) {
      // Unknown keys leave `seen` and `hint` alone, so repeating one is no error and the next
      // known key is still tried at the expected place.
      if (!r.expect_colon() || !r.skip_value()) return false;
      continue;
    }
    // The shift needs an index below 64, hence the member limit of RecordSpec. An alias sets the
    // same bit as its canonical key, so giving both is a duplicate, reported under the canonical
    // name.
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (cur.seen & bit) {
      return r.fail(
          fmt::format("duplicate field `{}`", spec.keys[static_cast<std::size_t>(index)]));
    }
    cur.seen |= bit;
    // Keys mostly arrive in declaration order: try the next member first.
    cur.hint = static_cast<std::size_t>(index) + 1;
    member = index;
    return r.expect_colon();
  }
}

bool end_keyed_record(Reader& r, const RecordSpec& spec, std::uint64_t seen) {
  const std::uint64_t missing = spec.required & ~seen;
  if (missing == 0) return true;
  // The lowest set bit is the earliest missing member. With required 0b101 and seen 0b001, missing
  // is 0b100 and keys[2] is named.
  const auto index = static_cast<std::size_t>(std::countr_zero(missing));
  return r.fail(fmt::format("missing field `{}`", spec.keys[index]));
}

bool next_record_element(Reader& r, const RecordSpec& spec, std::size_t index, bool& first,
                         bool& present) {
  if (!r.next_element(first, present)) return false;
  if (present) return true;
  // Shifting a 64-bit value by 64 or more is undefined, hence the guard. With required 0b1011 and
  // index 2 the shift leaves 0b10, so `at` is 2 + 1 = 3: the position of the first required member
  // not given, not the number of elements read.
  const std::uint64_t missing = index >= 64 ? 0 : spec.required >> index;
  if (missing == 0) return true;
  const auto at = index + static_cast<std::size_t>(std::countr_zero(missing));
  return r.fail(fmt::format("invalid length {}, expected {}", at, spec.length_text));
}

}  // namespace platform::json
