// The record decoding rules shared by the service SDKs: value kinds with their
// error words, optional values, lists, maps, enumerations, records in keyed or
// array form with duplicate, missing-field and length checks, and the entry
// that reads one record from a whole body. Record readers are written by hand
// on top of these; every step returns false after setting the reader's error.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/reader.h"

namespace platform::json {

// The words that name the integer kinds in error texts.
inline constexpr std::string_view kI64 = "i64";
inline constexpr std::string_view kIsize = "isize";
inline constexpr std::string_view kI32 = "i32";
inline constexpr std::string_view kU16 = "u16";
inline constexpr std::string_view kU32 = "u32";
inline constexpr std::string_view kU64 = "u64";

using TextMap = std::map<std::string, std::string>;

bool read_text(Reader& r, std::string& out);
bool read_bool(Reader& r, bool& out);
bool read_i64(Reader& r, std::int64_t& out);
// The signed pointer-width kind: 64 bits, its own word in messages.
bool read_isize(Reader& r, std::int64_t& out);
bool read_i32(Reader& r, std::int32_t& out);
bool read_u16(Reader& r, std::uint16_t& out);
bool read_u32(Reader& r, std::uint32_t& out);
bool read_u64(Reader& r, std::uint64_t& out);

// Reads a literal null if one is next ("n" must continue "ull"); `is_null`
// tells whether it did. Anything else is left for the caller.
bool read_null_if_next(Reader& r, bool& is_null);

template <class T, class F>
bool read_optional(Reader& r, std::optional<T>& out, F&& inner) {
  bool is_null = false;
  if (!read_null_if_next(r, is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  return inner(r, out.emplace());
}

inline bool read_optional_text(Reader& r, std::optional<std::string>& out) {
  return read_optional(r, out, read_text);
}
inline bool read_optional_bool(Reader& r, std::optional<bool>& out) {
  return read_optional(r, out, read_bool);
}

// A JSON array, each element read by `elem(Reader&, T&)`; appends to `out`.
template <class T, class F>
bool read_list(Reader& r, std::vector<T>& out, F&& elem) {
  char c = 0;
  if (!r.peek_value(c)) return false;
  if (c != '[') return r.invalid_type("a sequence");
  if (!r.enter()) return false;
  r.bump();
  bool first = true;
  bool has = false;
  while (true) {
    if (!r.next_element(first, has)) return false;
    if (!has) break;
    if (!elem(r, out.emplace_back())) return false;
  }
  r.leave();
  return true;
}

bool read_text_list(Reader& r, std::vector<std::string>& out);

// Room for the rest of a list, guessed from the bytes its first element took
// and the bytes left; at most kMaxPageGuess elements, so that a short first
// element cannot make a large reservation.
inline constexpr std::size_t kMaxPageGuess = 1024;
inline std::size_t page_guess(std::size_t first_bytes, std::size_t remaining) {
  return std::min(remaining / std::max<std::size_t>(first_bytes, 1), kMaxPageGuess);
}

// read_list for the records of one listing page (a thousand, typically): the
// vector is sized once after the first record instead of growing and moving
// its records at every doubling. Only for lists that are a page's own, never
// for lists inside its records, where each guess would reserve again.
template <class T, class F>
bool read_page_list(Reader& r, std::vector<T>& out, F&& elem) {
  const std::size_t before = out.size();
  bool sized = false;
  return read_list(r, out, [&](Reader& r, T& item) {
    const std::size_t start = r.offset();
    if (!elem(r, item)) return false;
    if (!sized && out.size() == before + 1) {
      sized = true;
      out.reserve(out.size() + page_guess(r.offset() - start, r.remaining()));
    }
    return true;
  });
}

// A list that may be null (none), each element read by `elem(Reader&, T&)`.
template <class T, class F>
bool read_optional_list(Reader& r, std::optional<std::vector<T>>& out, F&& elem) {
  return read_optional(
      r, out, [&elem](Reader& r, std::vector<T>& list) { return read_list(r, list, elem); });
}

// A list whose null reads as an empty list (not an optional: absent and null
// both leave `out` empty).
template <class T, class F>
bool read_list_or_null(Reader& r, std::vector<T>& out, F&& elem) {
  bool is_null = false;
  if (!read_null_if_next(r, is_null)) return false;
  return is_null || read_list(r, out, elem);
}

// A JSON object, each entry handed to `entry(Reader&, std::string key)`, which
// reads the value; the caller decides what a repeated key does.
template <class F>
bool read_map(Reader& r, F&& entry) {
  char c = 0;
  if (!r.peek_value(c)) return false;
  if (c != '{') return r.invalid_type("a map");
  if (!r.enter()) return false;
  r.bump();
  bool first = true;
  bool has = false;
  std::string_view key;
  while (true) {
    if (!r.next_key(first, key, has)) return false;
    if (!has) break;
    std::string owned(key);
    if (!r.expect_colon() || !entry(r, std::move(owned))) return false;
  }
  r.leave();
  return true;
}

// A map of text to text; a later entry replaces an earlier one of the same key.
bool read_text_map(Reader& r, TextMap& out);

// An enumeration given as one of `texts`, or as an object whose single key is
// one of them and whose value is null. `index` is the position in `texts`.
bool read_enum(Reader& r, std::span<const std::string_view> texts, std::size_t& index);

// "one of `a`, `b`, `c`", "`a` or `b`" or "`a`".
std::string expected_variants(std::span<const std::string_view> texts);

// A second key that fills the same member as its canonical key.
struct Alias {
  std::string_view key;
  std::uint8_t member;
};

// The shape of a record: its name in messages ("struct Owner"), the canonical
// JSON key of each member read from JSON in declaration order (which is the
// order of the array form), the required members and, for records that have
// any, the array-form text ("struct Tag with 2 elements"). At most 64 members.
struct RecordSpec {
  std::string_view name;
  std::span<const std::string_view> keys;
  std::uint64_t required = 0;  // bit i: member i is required
  std::string_view length_text = {};
  std::span<const Alias> aliases = {};

  // The member a key fills, or -1; `hint` is tried first.
  int match(std::string_view key, std::size_t hint) const;
};

// Opens a record: "{" (keyed form, `array_form` false) or "[" (array form);
// takes one unit of the budget. Any other value is an invalid-type error
// naming the record.
bool begin_record(Reader& r, const RecordSpec& spec, bool& array_form);
// Progress through the keys of one keyed record.
struct RecordCursor {
  std::uint64_t seen = 0;  // bit i: member i has been given
  bool first = true;
  std::size_t hint = 0;
};
// The next member of a keyed record: its index, or -1 once "}" is consumed.
// Unknown keys are skipped with their values and repeated members rejected;
// the cursor is left on the member's value.
bool next_record_member(Reader& r, const RecordSpec& spec, RecordCursor& cur, int& member);
// After "}": the first required member not seen is "missing field".
bool end_keyed_record(Reader& r, const RecordSpec& spec, std::uint64_t seen);
// Array form: whether element `index` is present; when it is not (the array
// has been closed), a required member from `index` on is "invalid length".
bool next_record_element(Reader& r, const RecordSpec& spec, std::size_t index, bool& first,
                         bool& present);

// Reads a record; `member(Reader&, std::size_t index)` reads the value of the
// member at `index` into the record the caller is filling. Members without a
// value keep what they were initialised with (their defaults).
template <class F>
bool read_record(Reader& r, const RecordSpec& spec, F&& member) {
  bool array_form = false;
  if (!begin_record(r, spec, array_form)) return false;
  if (array_form) {
    bool first = true;
    for (std::size_t i = 0; i < spec.keys.size(); ++i) {
      bool present = false;
      if (!next_record_element(r, spec, i, first, present)) return false;
      if (!present) {
        r.leave();
        return true;
      }
      if (!member(r, i)) return false;
    }
    if (!r.end_fixed_array()) return false;
    r.leave();
    return true;
  }
  RecordCursor cur;
  while (true) {
    int index = -1;
    if (!next_record_member(r, spec, cur, index)) return false;
    if (index < 0) break;
    if (!member(r, static_cast<std::size_t>(index))) return false;
  }
  if (!end_keyed_record(r, spec, cur.seen)) return false;
  r.leave();
  return true;
}

// Reads one value from the whole body with `read(Reader&, T&)`; only
// whitespace may follow it.
template <class T, class F>
Result<T> decode(std::string_view body, F&& read) {
  Reader r(body);
  T out{};
  if (read(r, out) && r.finish()) return out;
  return std::unexpected(r.take_error());
}

}  // namespace platform::json
