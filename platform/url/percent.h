// Percent-encoding of RFC 3986: every byte outside a set of kept ASCII
// characters becomes "%" and two upper-case hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::url {

// A set of ASCII characters, built at compile time.
class AsciiSet {
 public:
  constexpr AsciiSet() = default;
  constexpr explicit AsciiSet(std::string_view chars) { add_all(chars); }

  constexpr bool contains(char c) const {
    const auto b = static_cast<unsigned char>(c);
    return b < 128 && (bits_[b / 64] >> (b % 64) & 1) != 0;
  }
  // This set plus the ASCII characters of `chars` (others are ignored).
  constexpr AsciiSet with(std::string_view chars) const {
    AsciiSet out = *this;
    out.add_all(chars);
    return out;
  }

 private:
  constexpr void add_all(std::string_view chars) {
    for (char c : chars) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 128) bits_[b / 64] |= std::uint64_t{1} << (b % 64);
    }
  }
  std::array<std::uint64_t, 2> bits_{};
};

// The unreserved characters of RFC 3986: A-Z a-z 0-9 - . _ ~
inline constexpr AsciiSet kUnreserved{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"};
// Object keys as URL paths, symlink targets and copy sources: "/" survives.
inline constexpr AsciiSet kUnreservedAndSlash = kUnreserved.with("/");

// Keeps the bytes in `keep`, encodes every other byte by itself (so each byte
// of a multi-byte UTF-8 character becomes its own %XX).
std::string percent_encode(std::string_view text, const AsciiSet& keep);
void append_percent_encoded(std::string& out, std::string_view text, const AsciiSet& keep);

// Turns every "%" followed by two hexadecimal digits (either case) into that
// byte; a "%" without two digits after it, and "+", are copied unchanged. The
// result is bytes; whether they are valid UTF-8 is the caller's question.
std::string percent_decode(std::string_view text);

}  // namespace platform::url
