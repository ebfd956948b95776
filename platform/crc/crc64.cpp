#include "platform/crc/crc64.h"

#include <isa-l.h>

#include <array>
#include <bit>

namespace platform::crc {
namespace {

constexpr std::uint64_t kPolyReflected = 0xC96C5795D7870F42ULL;

constexpr std::array<std::uint64_t, 256> make_table() {
  std::array<std::uint64_t, 256> table{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolyReflected : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kTable = make_table();

using Gf2Matrix = std::array<std::uint64_t, 64>;

// The XOR of the rows selected by the set bits of `vec` (bit 0 selects row 0).
// Branch-free over all 64 rows, so the compiler can vectorise it.
std::uint64_t times(const Gf2Matrix& mat, std::uint64_t vec) {
  std::uint64_t sum = 0;
  for (int i = 0; i < 64; ++i) sum ^= mat[i] & (0 - ((vec >> i) & 1));
  return sum;
}

void square(Gf2Matrix& out, const Gf2Matrix& mat) {
  for (int n = 0; n < 64; ++n) out[n] = times(mat, mat[n]);
}

// The operator that appends one zero bit to a CRC register.
Gf2Matrix one_zero_bit() {
  Gf2Matrix odd{};
  odd[0] = kPolyReflected;
  for (int n = 1; n < 64; ++n) odd[n] = std::uint64_t{1} << (n - 1);
  return odd;
}

// operators[k] appends 2^k zero bytes. They depend on nothing but the
// polynomial, so they are squared out once instead of on every call.
struct ZeroByteOperators {
  std::array<Gf2Matrix, 64> operators;

  ZeroByteOperators() {
    Gf2Matrix odd = one_zero_bit();
    Gf2Matrix even;
    square(even, odd);  // two zero bits
    square(odd, even);  // four zero bits
    square(operators[0], odd);
    for (int k = 1; k < 64; ++k) square(operators[k], operators[k - 1]);
  }
};

}  // namespace

std::uint64_t crc64(std::span<const std::uint8_t> data, std::uint64_t crc) {
  if (data.empty()) return crc;
  return crc64_ecma_refl(crc, data.data(), data.size());
}

std::uint64_t crc64(std::string_view data, std::uint64_t crc) {
  return crc64(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), crc);
}

std::uint64_t crc64_portable(std::span<const std::uint8_t> data, std::uint64_t crc) {
  crc = ~crc;
  for (std::uint8_t b : data) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::uint64_t crc64_combine(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2) {
  if (len2 == 0) return crc1;
  static const ZeroByteOperators zeros;
  while (len2 != 0) {
    const int k = std::countr_zero(len2);
    crc1 = times(zeros.operators[k], crc1);
    len2 &= len2 - 1;
  }
  return crc1 ^ crc2;
}

std::uint64_t crc64_combine_stepwise(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2) {
  if (len2 == 0) return crc1;
  Gf2Matrix odd = one_zero_bit();
  Gf2Matrix even;
  square(even, odd);
  square(odd, even);
  for (;;) {
    square(even, odd);
    if (len2 & 1) crc1 = times(even, crc1);
    len2 >>= 1;
    if (len2 == 0) break;
    square(odd, even);
    if (len2 & 1) crc1 = times(odd, crc1);
    len2 >>= 1;
    if (len2 == 0) break;
  }
  return crc1 ^ crc2;
}

}  // namespace platform::crc
