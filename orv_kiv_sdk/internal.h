// Digests and the CRC-64 combination of the public-cloud SDK: what the signer
// and the body readers call, over the platform's digest and CRC routines.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orv_kiv_sdk::internal {

using Digest32 = std::array<std::uint8_t, 32>;

// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

// HMAC-SHA-256 of `message` under `key` of any length. Note the order:
// message first, key second.
Digest32 hmac_sha256(std::span<const std::uint8_t> message, std::span<const std::uint8_t> key);
Digest32 hmac_sha256(std::string_view message, std::string_view key);

// The same HMAC under a 32-byte key, the previous link of a signing chain.
Digest32 hmac_sha256_key32(std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t, 32> key);
Digest32 hmac_sha256_key32(std::string_view message, const Digest32& key);

// The CRC-64 of A followed by B from the CRC-64 of each and the length of B.
std::uint64_t crc64_combine(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2);

}  // namespace orv_kiv_sdk::internal
