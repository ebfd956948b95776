// CRC-32C (Castagnoli, reflected, all-ones init and final XOR), the checksum
// the services report as "crc32c".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace platform::crc {

// Continues `crc`, the CRC-32C of the bytes before `data` (0 for none).
std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t crc = 0);
std::uint32_t crc32c(std::string_view data, std::uint32_t crc = 0);

class Crc32c {
 public:
  explicit Crc32c(std::uint32_t initial = 0) : crc_(initial) {}

  void update(std::span<const std::uint8_t> data) { crc_ = crc32c(data, crc_); }
  void update(std::string_view data) { crc_ = crc32c(data, crc_); }
  std::uint32_t value() const { return crc_; }
  void reset(std::uint32_t initial = 0) { crc_ = initial; }

 private:
  std::uint32_t crc_;
};

}  // namespace platform::crc
