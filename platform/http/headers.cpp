#include "platform/http/headers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace platform::http {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// What each byte may be in a request head: a table lookup per byte, since every
// header of every request is checked (a signed request's Authorization value alone
// is about 200 bytes).
struct CharClass {
  bool token = false;
  bool field_value = false;
};

constexpr std::array<CharClass, 256> make_char_classes() {
  std::array<CharClass, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    classes[c].token = alnum || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                    std::string_view::npos;
    classes[c].field_value = c == '\t' || (c >= 0x20 && c != 0x7f);
  }
  return classes;
}

constexpr std::array<CharClass, 256> kCharClasses = make_char_classes();

bool all_field_value(std::string_view text) {
  for (const char c : text) {
    if (!kCharClasses[static_cast<unsigned char>(c)].field_value) return false;
  }
  return true;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!kCharClasses[static_cast<unsigned char>(c)].token) return false;
  }
  return true;
}

// Eight bytes per step: a word holding no byte below 0x20 and no 0x7f is all
// field value; only a word that may hold one (a tab does too) goes through the
// table.
bool is_valid_header_value(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
    const std::uint64_t del = word ^ (kOnes * 0x7f);
    const std::uint64_t has_del = (del - kOnes) & ~del & kHigh;
    if ((below_space | has_del) != 0 && !all_field_value(text.substr(at, 8))) return false;
  }
  return all_field_value(text.substr(at));
}

}  // namespace platform::http
