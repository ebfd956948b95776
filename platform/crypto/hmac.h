// HMAC-SHA-256 (RFC 2104), the step of the request-signing key chains.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/crypto/sha256.h"

namespace platform::crypto {

// A key of any length; one longer than the 64-byte block is hashed first.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// One key set up once (its padded inner and outer states computed), then used
// for many messages, from any number of threads at once.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::span<const std::uint8_t> key);
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;

  Sha256Digest sign(std::string_view message) const;

 private:
  struct PaddedStates;
  std::unique_ptr<PaddedStates> states_;
};

}  // namespace platform::crypto
