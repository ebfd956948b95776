// A one-shot digest runs on a SHA256_CTX on the stack: the low-level calls
// are deprecated in OpenSSL 3, but an EVP digest allocates and frees its
// context on every call, which costs more than hashing a short text (the
// canonical request of each signed request).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/crypto/sha256.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "platform/crypto/hex.h"

namespace platform::crypto {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  Sha256Digest out;
  SHA256_Final(out.data(), &ctx);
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
