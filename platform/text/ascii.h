// ASCII-only case folding, comparison and hexadecimal digit values, as header
// names, protocol tokens and escapes need (other bytes are left as they are).
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// 0-15 for a hexadecimal digit of either case, -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_ascii_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);

// Equal length and equal bytes after folding A-Z to a-z.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace platform::text
