// The quoted, escaped "debug form" of texts that diagnostics and some error
// messages embed: "a\"b\n" for a"b and a line feed, lists as ["a", "b"] and
// maps as {"k": "v"}.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Double quotes around the text; inside them `"` and `\` get a backslash,
// tab, CR and LF are written \t \r \n, other unprintable characters (NUL and
// the other controls, a few invisible format characters) \u{hex}. Printable non-ASCII
// characters stay as they are; a byte that is not valid UTF-8 shows as U+FFFD.
std::string debug_str(std::string_view text);
void append_debug_str(std::string& out, std::string_view text);

// `items` is any range of texts.
template <class Range>
std::string debug_list(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_debug_str(out, item);
  }
  out += "]";
  return out;
}

// `entries` is any range of pairs of texts, in the range's order.
template <class Map>
std::string debug_map(const Map& entries) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out += ", ";
    first = false;
    append_debug_str(out, key);
    out += ": ";
    append_debug_str(out, value);
  }
  out += "}";
  return out;
}

}  // namespace platform::text
