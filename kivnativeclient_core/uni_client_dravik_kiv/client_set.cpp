/*
 * Keeps one SDK client per bucket in a map, together with the credentials that new clients are
 * built from. A caller looks a bucket up, and on a miss takes an auth snapshot, builds a client
 * from it and offers both to insert, which turns the client away if the keys have been replaced
 * since. Lookups share the mutex, while inserts, clears and refreshes hold it alone. Once an
 * insert or refresh has thrown halfway, the set is poisoned and operations on its map return an
 * error.
 */
#include "kivnativeclient_core/uni_client_dravik_kiv/client_set.h"

#include <exception>
#include <mutex>

#include "kiv_sdk/kiv.h"

namespace kivnativeclient_core::uni_client_dravik_kiv {

namespace {

constexpr std::string_view kPoisoned = "DravikKiv clients lock is poisoned";

// Marks the set's lock poisoned when the guarded section unwinds, so that a
// map left half-changed is never used again.
class PoisonOnUnwind {
 public:
  // The count is stored because the guard may be created while another exception is already
  // unwinding: with 1 at the start, 1 at the end is a normal exit and 2 means this section threw.
  explicit PoisonOnUnwind(std::atomic<bool>& poisoned)
      : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_.store(true, std::memory_order_release);
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  std::atomic<bool>& poisoned_;
  int exceptions_;
};

}  // namespace

SdkClientSet::SdkClientSet(SetSettings settings, const SetAuth& auth)
    : settings_(std::move(settings)) {
  // Fills either keys_ or jor_, and the rest of the class tells the two modes apart by testing
  // keys_.
  if (const auto* keys = std::get_if<DravikKivCredentials>(&auth)) {
    keys_.emplace(std::make_shared<const DravikKivCredentials>(*keys));
  } else {
    jor_ = std::get<JorSetting>(auth);
  }
}

KivResult<void> SdkClientSet::check_lock() const {
  if (poisoned_.load(std::memory_order_acquire)) return orv_kiv_sdk::fail(kPoisoned);
  return {};
}

KivResult<std::optional<SdkClientSet::ClientPtr>> SdkClientSet::lookup(
    std::string_view bucket) const {
  std::shared_lock lock(mutex_);
  if (auto ok = check_lock(); !ok) return std::unexpected(std::move(ok.error()));
  const auto found = clients_.find(std::string(bucket));
  // A miss is a success holding an empty optional; the error result is kept for a poisoned lock.
  if (found == clients_.end()) return std::optional<ClientPtr>();
  return std::optional<ClientPtr>(found->second);
}

KivResult<void> SdkClientSet::clear() {
  std::unordered_map<std::string, ClientPtr> dropped;
  {
    std::unique_lock lock(mutex_);
    if (auto ok = check_lock(); !ok) return ok;
    dropped.swap(clients_);
  }
  // The clients are released outside the lock.
  return {};
}

AuthSnapshot SdkClientSet::auth_snapshot() const {
  if (keys_) return keys_->load();
  return *jor_;
}

KivResult<std::optional<SdkClientSet::ClientPtr>> SdkClientSet::insert(std::string bucket,
                                                                       const AuthSnapshot& snapshot,
                                                                       ClientPtr client) {
  std::unique_lock lock(mutex_);
  if (auto ok = check_lock(); !ok) return std::unexpected(std::move(ok.error()));
  if (const auto* keys = std::get_if<std::shared_ptr<const DravikKivCredentials>>(&snapshot)) {
    // Compares pointers, not key text, so a refresh to identical keys still makes an older
    // snapshot stale. The empty optional tells the caller to start again with a new snapshot.
    if (keys_ && keys_->load() != *keys) return std::optional<ClientPtr>();
  }
  // Declared after the lock, so it is destroyed first and sets the flag while the mutex is still
  // held.
  PoisonOnUnwind guard(poisoned_);
  // When two first requests for a bucket race, the later one gets the client already stored and
  // its own is not kept.
  const auto [stored, inserted] = clients_.try_emplace(std::move(bucket), std::move(client));
  return std::optional<ClientPtr>(stored->second);
}

KivResult<void> SdkClientSet::refresh_credentials(const DravikKivCredentials& credentials,
                                                  std::uint64_t order) {
  if (!keys_) return orv_kiv_sdk::fail("cannot refresh credential on JOR state");
  std::unordered_map<std::string, ClientPtr> dropped;
  {
    std::unique_lock lock(mutex_);
    if (auto ok = check_lock(); !ok) return ok;
    // A late refresh counts as success: after order 2 has been applied, order 1 changes nothing.
    if (order <= applied_order_) return {};
    PoisonOnUnwind guard(poisoned_);
    applied_order_ = order;
    // Has to be read before the store below, which replaces the old secret key.
    const bool in_place = !keys_->load()->secret_key.empty() && !credentials.secret_key.empty();
    keys_->store(std::make_shared<const DravikKivCredentials>(credentials));
    if (in_place) {
      for (const auto& [bucket, client] : clients_)
        client->set_credentials(refreshed_source(credentials));
    } else {
      dropped.swap(clients_);
    }
  }
  // Dropped clients are released outside the lock.
  return {};
}

}  // namespace kivnativeclient_core::uni_client_dravik_kiv
