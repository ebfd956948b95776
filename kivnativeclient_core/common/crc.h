// Checksum helpers shared by the streams and the backend adapters: CRC-64
// combination of concatenated pieces and CRC-32C values read from headers.
#pragma once

#include "orv_kiv_sdk/error.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivnativeclient_core::common {

// The CRC-64/XZ of A followed by B, from crc1 = CRC-64(A), crc2 = CRC-64(B) and
// len2 = the length of B in bytes. len2 == 0 gives crc1.
std::uint64_t crc64_combine(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2);

// The CRC-32C that the header `name` carries, matched ignoring ASCII case.
// Several matching headers must agree (after trimming). Absent or blank: none.
KivResult<std::optional<std::uint32_t>> get_crc32c_header(const orv_kiv_sdk::HeaderMap& headers,
                                                          std::string_view name);

// Parses a CRC-32C header value: trimmed, decimal digits only, at most 2^32 - 1.
// Absent or blank: none. `name` is the header name used in the error text.
KivResult<std::optional<std::uint32_t>> parse_crc32c_value(std::optional<std::string_view> value,
                                                           std::string_view name);

}  // namespace kivnativeclient_core::common
