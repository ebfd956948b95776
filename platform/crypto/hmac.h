// HMAC-SHA-256 (RFC 2104), the step of the request-signing key chains.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/crypto/sha256.h"

namespace platform::crypto {

// A key of any length; one longer than the 64-byte block is hashed first.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

}  // namespace platform::crypto
