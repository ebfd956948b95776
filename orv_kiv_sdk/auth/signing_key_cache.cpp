#include "orv_kiv_sdk/auth/signing_key_cache.h"

#include "orv_kiv_sdk/internal.h"

namespace orv_kiv_sdk::auth {

platform::crypto::Sha256Digest derive_signing_key(std::string_view date, std::string_view region,
                                                  std::string_view secret_key) {
  const internal::Digest32 k_date = internal::hmac_sha256(date, secret_key);
  const internal::Digest32 k_region = internal::hmac_sha256_key32(region, k_date);
  const internal::Digest32 k_service = internal::hmac_sha256_key32("kiv", k_region);
  return internal::hmac_sha256_key32("request", k_service);
}

std::shared_ptr<const platform::crypto::HmacSha256Key> SigningKeyCache::key_for(
    std::string_view date, std::string_view region, std::string_view secret_key) {
  std::shared_ptr<const Entry> held;
  {
    std::lock_guard lock(mutex_);
    held = entry_;
  }
  if (held && held->date == date && held->region == region && held->secret_key == secret_key) {
    return held->key;
  }
  const platform::crypto::Sha256Digest derived = derive_signing_key(date, region, secret_key);
  auto fresh = std::make_shared<const Entry>(
      Entry{std::string(date), std::string(region), std::string(secret_key),
            std::make_shared<const platform::crypto::HmacSha256Key>(derived)});
  // Racing signers may each derive the key; whichever lands last is kept.
  {
    std::lock_guard lock(mutex_);
    entry_ = fresh;
  }
  return fresh->key;
}

}  // namespace orv_kiv_sdk::auth
