// CRC-64/XZ (ECMA-182 polynomial, reflected, all-ones init and final XOR), the
// checksum the object stores report for whole objects and parts.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace platform::crc {

// Continues `crc`, the CRC-64 of the bytes before `data` (0 for none), over
// `data`; crc64(b, crc64(a)) == crc64(a followed by b).
std::uint64_t crc64(std::span<const std::uint8_t> data, std::uint64_t crc = 0);
std::uint64_t crc64(std::string_view data, std::uint64_t crc = 0);

// The same function, one byte at a time through a lookup table: a baseline for
// the benchmarks and an independent oracle for the tests.
std::uint64_t crc64_portable(std::span<const std::uint8_t> data, std::uint64_t crc = 0);

// The CRC-64 of A followed by B from crc1 = CRC-64 of A, crc2 = CRC-64 of B and
// len2 = length of B, without the data; len2 == 0 gives crc1 whatever crc2 is.
// Applies the GF(2) operators for 2^k zero bytes, one per set bit of len2; the
// 64 operators are squared out once per process, so a call costs no squaring.
std::uint64_t crc64_combine(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2);

// The same result with the operators squared on every call, one square per bit
// of len2, in two 64-word matrices on the stack and without any shared table.
std::uint64_t crc64_combine_stepwise(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2);

// Streaming digest: feed pieces in order, read the CRC of everything so far.
class Crc64 {
 public:
  explicit Crc64(std::uint64_t initial = 0) : crc_(initial) {}

  void update(std::span<const std::uint8_t> data) { crc_ = crc64(data, crc_); }
  void update(std::string_view data) { crc_ = crc64(data, crc_); }
  std::uint64_t value() const { return crc_; }
  void reset(std::uint64_t initial = 0) { crc_ = initial; }

 private:
  std::uint64_t crc_;
};

}  // namespace platform::crc
