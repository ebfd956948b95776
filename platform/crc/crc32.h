// CRC-32 as zlib and gzip compute it (IEEE polynomial, reflected, all-ones
// init and final XOR); used for local cache entries.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace platform::crc {

// Continues `crc`, the CRC-32 of the bytes before `data` (0 for none).
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);
std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0);

class Crc32 {
 public:
  explicit Crc32(std::uint32_t initial = 0) : crc_(initial) {}

  void update(std::span<const std::uint8_t> data) { crc_ = crc32(data, crc_); }
  void update(std::string_view data) { crc_ = crc32(data, crc_); }
  std::uint32_t value() const { return crc_; }
  void reset(std::uint32_t initial = 0) { crc_ = initial; }

 private:
  std::uint32_t crc_;
};

}  // namespace platform::crc
