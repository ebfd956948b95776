// One set of per-bucket internal SDK clients of the internal backend (the
// adapter keeps a read set and a write set): the settings every client of the
// set is built from, the set's own credentials, and the bucket map.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "kiv_sdk/config.h"
#include "kivnativeclient_core/kiv_client/config.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/credentials.h"
#include "orv_kiv_sdk/error.h"
#include "platform/sync/shared_cell.h"

namespace kiv_sdk {
class InternalKivClient;
}

namespace kivnativeclient_core::uni_client_dravik_kiv {

// A fixed service endpoint, with or without its scheme.
struct FixedEndpoint {
  std::string region;
  std::optional<std::string> endpoint;
};
// The servers found by service discovery or the bucket name service.
struct Discovery {
  std::string qsn;
  std::optional<std::string> idc;
  std::optional<std::string> cluster;
  std::optional<std::string> qel_idc;
  std::optional<std::string> address_family;
  bool use_qel = false;
};
using DravikKivEndpoint = std::variant<FixedEndpoint, Discovery>;

// What every SDK client of a set is built from; both sets get equal copies.
struct SetSettings {
  std::optional<std::uint64_t> server_timeout_secs;
  DravikKivEndpoint endpoint;
  std::optional<std::pair<std::string, std::string>> user_agent_product;
  // The SDK clients read local files on its blocking pool; the set keeps it alive.
  std::shared_ptr<ClientRuntime> runtime;
  std::uint64_t max_retry_count = 3;
  std::uint64_t connection_timeout_ms = 10'000;
  std::uint64_t request_timeout_ms = 120'000;
  std::uint64_t max_connections = 10'000;
  std::uint64_t idle_connection_time_ms = 60'000;
  bool enable_crc = true;
  bool enable_verify_ssl = true;
  kiv_sdk::config::EnvReader env = kiv_sdk::config::read_env;
};

using SetAuth = std::variant<DravikKivCredentials, JorSetting>;

class SdkClientSet {
 public:
  using SdkClient = kiv_sdk::InternalKivClient;
  using ClientPtr = std::shared_ptr<SdkClient>;

  // With access keys the set keeps its own copy of the texts.
  SdkClientSet(SetSettings settings, const SetAuth& auth);

  const SetSettings& settings() const { return settings_; }

  // The stored client of the bucket, if any.
  KivResult<std::optional<ClientPtr>> lookup(std::string_view bucket) const;
  // Drops every stored client; holders finish with theirs.
  KivResult<void> clear();

  AuthSnapshot auth_snapshot() const;
  // Stores `client` unless the set's credentials were replaced since
  // `snapshot` was taken (none: build again) or another request stored one
  // first (that one is returned).
  KivResult<std::optional<ClientPtr>> insert(std::string bucket, const AuthSnapshot& snapshot,
                                             ClientPtr client);

  // Replaces the set's credentials, unless a refresh with a later `order`
  // (its place among the refreshes of the backend) was applied already, so
  // that of overlapping refreshes the last one begun wins. Stored clients take
  // the new keys in place while both the old and the new secret key are set;
  // otherwise they are dropped so that the next request builds anew. The keys
  // and the stored clients change together under the lock: no request can
  // store a client in between, and no other refresh can interleave.
  KivResult<void> refresh_credentials(const DravikKivCredentials& credentials, std::uint64_t order);

  // Marks the lock as left by a holder that ended abnormally.
  void poison_for_testing() { poisoned_.store(true, std::memory_order_release); }

 private:
  KivResult<void> check_lock() const;

  SetSettings settings_;
  // Present with access keys.
  std::optional<platform::sync::SharedCell<const DravikKivCredentials>> keys_;
  std::optional<JorSetting> jor_;
  // The order of the refresh applied last; written under the lock.
  std::uint64_t applied_order_ = 0;
  // The "DravikKiv clients lock": readers share it; no request runs under it.
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::unordered_map<std::string, ClientPtr> clients_;
};

}  // namespace kivnativeclient_core::uni_client_dravik_kiv
