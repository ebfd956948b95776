#include "platform/crypto/digest_context.h"

#include <openssl/evp.h>

#include <new>

namespace platform::crypto {
namespace {

// OpenSSL fails these calls only when it cannot allocate (the algorithms are
// built into the default provider), so a failure is reported as one.
void check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

const EVP_MD* fetch(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

}  // namespace

void DigestContext::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

DigestContext::DigestContext(const evp_md_st* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  check(EVP_DigestInit_ex2(ctx_.get(), md_, nullptr));
}

void DigestContext::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) check(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()));
}

void DigestContext::finish(std::span<std::uint8_t> out) {
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_.get(), out.data(), &len));
  check(EVP_DigestInit_ex2(ctx_.get(), md_, nullptr));
}

void DigestContext::once(const evp_md_st* md, std::span<const std::uint8_t> data,
                         std::span<std::uint8_t> out) {
  unsigned int len = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr));
}

// Fetched algorithms live for the whole process; freeing them at exit could
// race OpenSSL's own clean-up.
const evp_md_st* sha256_md() {
  static const EVP_MD* const md = fetch("SHA256");
  return md;
}

const evp_md_st* md5_md() {
  static const EVP_MD* const md = fetch("MD5");
  return md;
}

}  // namespace platform::crypto
