#include "platform/crypto/sha256.h"

#include "platform/crypto/hex.h"

namespace platform::crypto {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out;
  DigestContext::once(sha256_md(), data, out);
  return out;
}

Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_lower(sha256(data)); }

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

void Sha256::update(std::string_view data) { ctx_.update(as_bytes(data)); }

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  ctx_.finish(out);
  return out;
}

}  // namespace platform::crypto
