/*
 * Forwards digest, HMAC and CRC-64 calls to the platform routines and converts text to bytes where
 * they need it. Nothing is stored between calls. The HMAC wrappers take the message first while
 * the platform takes the key first, so each of them swaps its arguments.
 */
#include "orv_kiv_sdk/internal.h"

#include "platform/crc/crc64.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/sha256.h"

namespace orv_kiv_sdk::internal {

using platform::crypto::as_bytes;

std::string sha256_hex(std::span<const std::uint8_t> data) {
  return platform::crypto::sha256_hex(data);
}

std::string sha256_hex(std::string_view data) { return platform::crypto::sha256_hex(data); }

Digest32 hmac_sha256(std::span<const std::uint8_t> message, std::span<const std::uint8_t> key) {
  // Both arguments are byte spans, so a forgotten swap would still compile and yield a different
  // digest.
  return platform::crypto::hmac_sha256(key, message);
}

Digest32 hmac_sha256(std::string_view message, std::string_view key) {
  return platform::crypto::hmac_sha256(as_bytes(key), as_bytes(message));
}

Digest32 hmac_sha256_key32(std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t, 32> key) {
  // A 32-byte key is below the block size, so it is used as it stands.
  return platform::crypto::hmac_sha256(key, message);
}

Digest32 hmac_sha256_key32(std::string_view message, const Digest32& key) {
  // The key is already bytes, so one HMAC result can be passed straight in as the next key.
  return platform::crypto::hmac_sha256(key, as_bytes(message));
}

std::uint64_t crc64_combine(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2) {
  return platform::crc::crc64_combine(crc1, crc2, len2);
}

}  // namespace orv_kiv_sdk::internal
