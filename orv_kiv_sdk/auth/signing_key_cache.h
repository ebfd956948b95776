// The signing key of the last (date, region, secret) a client signed with.
// The four-step key derivation gives the same key all day for one secret and
// region, so a client derives it once a day instead of once per request.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/hmac.h"

namespace orv_kiv_sdk::auth {

class SigningKeyCache {
 public:
  SigningKeyCache();
  ~SigningKeyCache();
  SigningKeyCache(const SigningKeyCache&) = delete;
  SigningKeyCache& operator=(const SigningKeyCache&) = delete;

  // The HMAC of `message` under the scope's key, derived when the slot of the
  // calling CPU does not hold it. Safe to call from several threads at once.
  platform::crypto::Sha256Digest sign(std::string_view date, std::string_view region,
                                      std::string_view secret_key, std::string_view message);

 private:
  struct Entry {
    Entry(std::string_view date, std::string_view region, std::string_view secret_key);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    std::string date;
    std::string region;
    std::string secret_key;  // a secret; compared only, never shown, wiped when dropped
    platform::crypto::HmacSha256Key key;
  };
  // One slot per CPU, each on its own cache lines: signers on different CPUs
  // then share no written memory, where one shared lock and reference count
  // bounced between the shards on every request (about 1 us each).
  struct alignas(64) Slot {
    std::mutex mutex;
    std::optional<Entry> entry;  // under mutex
  };
  std::size_t slot_count_;
  std::unique_ptr<Slot[]> slots_;
};

// The derived key itself: HMAC chain over date, region, "kiv" and "request".
platform::crypto::Sha256Digest derive_signing_key(std::string_view date, std::string_view region,
                                                  std::string_view secret_key);

}  // namespace orv_kiv_sdk::auth
