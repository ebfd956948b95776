#include "platform/crypto/hex.h"

#include <array>
#include <cstring>
#include <string_view>

namespace platform::crypto {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two digits of every byte value: one load and one two-byte store per
// byte (a signed request writes two digests).
constexpr std::array<char, 512> make_digit_pairs() {
  constexpr std::string_view digits = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (std::size_t byte = 0; byte < 256; ++byte) {
    pairs[2 * byte] = digits[byte >> 4];
    pairs[2 * byte + 1] = digits[byte & 0x0F];
  }
  return pairs;
}

constexpr std::array<char, 512> kDigitPairs = make_digit_pairs();

}  // namespace

void append_hex_lower(std::string& out, std::span<const std::uint8_t> data) {
  const std::size_t start = out.size();
  out.resize(start + data.size() * 2);
  // Plain pointers: a char store may alias anything, so indexing both sides
  // would reload them for every digit.
  char* to = out.data() + start;
  for (const std::uint8_t byte : data) {
    std::memcpy(to, &kDigitPairs[2 * std::size_t{byte}], 2);
    to += 2;
  }
}

std::string hex_lower(std::span<const std::uint8_t> data) {
  std::string out;
  append_hex_lower(out, data);
  return out;
}

std::string hex_lower(std::string_view data) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace platform::crypto
