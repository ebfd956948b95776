#include "platform/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <new>

namespace platform::crypto {
namespace {

void check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

// Fetched once and kept for the process (see digest_context.cpp).
EVP_MAC* hmac_mac() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) throw std::bad_alloc();
    return m;
  }();
  return mac;
}

struct FreeMacCtx {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// A context keyed with `key`, ready for its message.
std::unique_ptr<EVP_MAC_CTX, FreeMacCtx> keyed_context(std::span<const std::uint8_t> key) {
  std::unique_ptr<EVP_MAC_CTX, FreeMacCtx> ctx(EVP_MAC_CTX_new(hmac_mac()));
  if (!ctx) throw std::bad_alloc();
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key pointer means "keep the previous key" to OpenSSL, so an empty
  // key is passed as a valid pointer with length 0.
  static const std::uint8_t empty_key = 0;
  check(EVP_MAC_init(ctx.get(), key.empty() ? &empty_key : key.data(), key.size(), params));
  return ctx;
}

Sha256Digest finish(EVP_MAC_CTX* ctx, std::span<const std::uint8_t> message) {
  if (!message.empty()) check(EVP_MAC_update(ctx, message.data(), message.size()));
  Sha256Digest out;
  std::size_t len = 0;
  check(EVP_MAC_final(ctx, out.data(), &len, out.size()));
  return out;
}

}  // namespace

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  return finish(keyed_context(key).get(), message);
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  return hmac_sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

void HmacSha256Key::Free::operator()(evp_mac_ctx_st* ctx) const { EVP_MAC_CTX_free(ctx); }

HmacSha256Key::HmacSha256Key(std::span<const std::uint8_t> key)
    : keyed_(keyed_context(key).release()) {}

HmacSha256Key::~HmacSha256Key() = default;

// A copy of the keyed context carries on from the precomputed key states;
// copying only reads the original, so concurrent signers need no lock.
Sha256Digest HmacSha256Key::sign(std::string_view message) const {
  std::unique_ptr<EVP_MAC_CTX, FreeMacCtx> ctx(EVP_MAC_CTX_dup(keyed_.get()));
  if (!ctx) throw std::bad_alloc();
  return finish(ctx.get(),
                std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

}  // namespace platform::crypto
