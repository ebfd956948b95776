#include "platform/crc/crc32c.h"

#include <isa-l.h>

#include <algorithm>

namespace platform::crc {

std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t crc) {
  // The iSCSI routine works on the raw register and takes an int length, so
  // the inversions are ours and long inputs go in pieces.
  std::uint32_t reg = ~crc;
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data.size(), std::size_t{1} << 30);
    reg = crc32_iscsi(const_cast<std::uint8_t*>(data.data()), static_cast<int>(n), reg);
    data = data.subspan(n);
  }
  return ~reg;
}

std::uint32_t crc32c(std::string_view data, std::uint32_t crc) {
  return crc32c(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), crc);
}

}  // namespace platform::crc
