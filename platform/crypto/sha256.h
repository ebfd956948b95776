// SHA-256 digests (request signing, cache keys, hashed folder names).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/digest_context.h"

namespace platform::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

// Streaming form: update() in order, finish() gives the digest and starts over.
class Sha256 {
 public:
  Sha256() : ctx_(sha256_md()) {}

  void update(std::span<const std::uint8_t> data) { ctx_.update(data); }
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  DigestContext ctx_;
};

}  // namespace platform::crypto
