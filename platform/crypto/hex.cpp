#include "platform/crypto/hex.h"

#include <array>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::crypto {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two digits of every byte value, for the bytes a vector step leaves:
// one load and one two-byte store per byte.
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
  const std::uint8_t* from = data.data();
  const std::uint8_t* const end = from + data.size();
#if defined(__SSE2__)
  // Sixteen bytes per step: each nibble n becomes '0' + n, plus the gap up to
  // 'a' where n > 9, and the high and low digits are interleaved.
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i gap = _mm_set1_epi8('a' - '0' - 10);
  const auto digits = [&](__m128i n) {
    return _mm_add_epi8(_mm_add_epi8(n, zero), _mm_and_si128(_mm_cmpgt_epi8(n, nine), gap));
  };
  for (; end - from >= 16; from += 16, to += 32) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
    const __m128i low = digits(_mm_and_si128(bytes, nibble));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), _mm_unpackhi_epi8(high, low));
  }
#endif
  for (; from != end; ++from, to += 2) std::memcpy(to, &kDigitPairs[2 * std::size_t{*from}], 2);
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
