// The low-level SHA-256 calls are deprecated in OpenSSL 3, yet they are its
// only form that costs no heap allocation per digest: a copied MAC context
// allocates and frees about eight objects, which made up most of the CPU that
// signing a request cost. They run the same SHA extensions as EVP.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <string.h>

#include <algorithm>
#include <array>

namespace platform::crypto {

namespace {

constexpr std::size_t kBlockSize = 64;

// The SHA-256 states after the key's inner and outer padded blocks.
void set_up(SHA256_CTX& inner, SHA256_CTX& outer, std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, kBlockSize> block{};
  if (key.size() > kBlockSize) {
    const Sha256Digest hashed = sha256(key);
    std::copy(hashed.begin(), hashed.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  for (auto& b : block) b ^= 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, block.data(), block.size());
  // 0x36 ^ 0x5c turns the inner pad into the outer one.
  for (auto& b : block) b ^= 0x36 ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, block.data(), block.size());
  OPENSSL_cleanse(block.data(), block.size());
}

Sha256Digest mac(const SHA256_CTX& inner, const SHA256_CTX& outer,
                 std::span<const std::uint8_t> message) {
  SHA256_CTX ctx = inner;
  SHA256_Update(&ctx, message.data(), message.size());
  Sha256Digest inner_digest;
  SHA256_Final(inner_digest.data(), &ctx);
  ctx = outer;
  SHA256_Update(&ctx, inner_digest.data(), inner_digest.size());
  Sha256Digest out;
  SHA256_Final(out.data(), &ctx);
  // Every signed request wipes these: glibc's explicit_bzero is a plain
  // (vectorised) memset the compiler may not drop, where OPENSSL_cleanse
  // goes byte by byte.
  explicit_bzero(&ctx, sizeof(ctx));
  explicit_bzero(inner_digest.data(), inner_digest.size());
  return out;
}

}  // namespace

// The key's states are a secret: wiped when dropped.
struct HmacSha256Key::PaddedStates {
  SHA256_CTX inner;
  SHA256_CTX outer;

  ~PaddedStates() { OPENSSL_cleanse(this, sizeof(*this)); }
};

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  SHA256_CTX states[2];
  set_up(states[0], states[1], key);
  const Sha256Digest out = mac(states[0], states[1], message);
  OPENSSL_cleanse(states, sizeof(states));
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  return hmac_sha256(as_bytes(key), as_bytes(message));
}

HmacSha256Key::HmacSha256Key(std::span<const std::uint8_t> key)
    : states_(std::make_unique<PaddedStates>()) {
  set_up(states_->inner, states_->outer, key);
}

HmacSha256Key::~HmacSha256Key() = default;

// Each message starts from copies of the padded states, which only reads
// them, so concurrent signers need no lock.
Sha256Digest HmacSha256Key::sign(std::string_view message) const {
  return mac(states_->inner, states_->outer, as_bytes(message));
}

}  // namespace platform::crypto
