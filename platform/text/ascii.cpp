/*
 * Builds case-changed copies and compares text byte by byte through the per-character helpers,
 * with the prefix test resting on the equality test.
 */
#include "platform/text/ascii.h"

namespace platform::text {

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  // The length test comes first, so the slice is exactly as long as the prefix; an empty prefix
  // matches any text.
  return text.size() >= prefix.size() &&
         eq_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace platform::text
