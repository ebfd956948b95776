// The signing key of the last (date, region, secret) a client signed with.
// The four-step key derivation gives the same key all day for one secret and
// region, so a client derives it once a day instead of once per request.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/crypto/hmac.h"

namespace orv_kiv_sdk::auth {

class SigningKeyCache {
 public:
  // The key for the scope, derived when it is not the one held. Safe to call
  // from several threads at once.
  std::shared_ptr<const platform::crypto::HmacSha256Key> key_for(std::string_view date,
                                                                 std::string_view region,
                                                                 std::string_view secret_key);

 private:
  struct Entry {
    std::string date;
    std::string region;
    std::string secret_key;  // a secret; compared only, never shown
    std::shared_ptr<const platform::crypto::HmacSha256Key> key;
  };
  // Held only to copy or swap the pointer; the entry itself never changes.
  std::mutex mutex_;
  std::shared_ptr<const Entry> entry_;
};

// The derived key itself: HMAC chain over date, region, "kiv" and "request".
platform::crypto::Sha256Digest derive_signing_key(std::string_view date, std::string_view region,
                                                  std::string_view secret_key);

}  // namespace orv_kiv_sdk::auth
