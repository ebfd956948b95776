/*
 * Computes CRC-32 through ISA-L; the text overload forwards to the byte one.
 */
#include "platform/crc/crc32.h"

#include <isa-l.h>

namespace platform::crc {

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
  // Empty input leaves the running CRC unchanged.
  if (data.empty()) return crc;
  return crc32_gzip_refl(crc, data.data(), data.size());
}

std::uint32_t crc32(std::string_view data, std::uint32_t crc) {
  return crc32(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), crc);
}

}  // namespace platform::crc
