#include "orv_kiv_sdk/auth/signing_key_cache.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <openssl/crypto.h>

#include "orv_kiv_sdk/internal.h"

namespace orv_kiv_sdk::auth {
namespace {

// Enough slots for one per CPU of a common node; CPUs beyond share them.
constexpr std::size_t kMaxSlots = 64;

std::size_t slot_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxSlots);
}

// The padded states of the scope's key. The derived key is a secret too: wiped
// once they exist.
platform::crypto::HmacSha256Key hmac_key(std::string_view date, std::string_view region,
                                         std::string_view secret_key) {
  struct Wiped {
    platform::crypto::Sha256Digest bytes;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } derived{derive_signing_key(date, region, secret_key)};
  return platform::crypto::HmacSha256Key(derived.bytes);
}

}  // namespace

platform::crypto::Sha256Digest derive_signing_key(std::string_view date, std::string_view region,
                                                  std::string_view secret_key) {
  const internal::Digest32 k_date = internal::hmac_sha256(date, secret_key);
  const internal::Digest32 k_region = internal::hmac_sha256_key32(region, k_date);
  const internal::Digest32 k_service = internal::hmac_sha256_key32("kiv", k_region);
  return internal::hmac_sha256_key32("request", k_service);
}

SigningKeyCache::Entry::Entry(std::string_view date, std::string_view region,
                              std::string_view secret_key)
    : date(date), region(region), secret_key(secret_key), key(hmac_key(date, region, secret_key)) {}

SigningKeyCache::Entry::~Entry() { OPENSSL_cleanse(secret_key.data(), secret_key.size()); }

SigningKeyCache::SigningKeyCache()
    : slot_count_(slot_count()), slots_(std::make_unique<Slot[]>(slot_count_)) {}

SigningKeyCache::~SigningKeyCache() = default;

platform::crypto::Sha256Digest SigningKeyCache::sign(std::string_view date, std::string_view region,
                                                     std::string_view secret_key,
                                                     std::string_view message) {
  // A thread moved to another CPU meanwhile only shares a slot for a moment.
  const int cpu = ::sched_getcpu();
  Slot& slot = slots_[cpu < 0 ? 0 : static_cast<std::size_t>(cpu) % slot_count_];
  std::lock_guard lock(slot.mutex);
  std::optional<Entry>& held = slot.entry;
  if (!held || held->date != date || held->region != region || held->secret_key != secret_key) {
    held.reset();
    held.emplace(date, region, secret_key);
  }
  return held->key.sign(message);
}

}  // namespace orv_kiv_sdk::auth
