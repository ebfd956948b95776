// The inputs of core client creation: what the JNI layer reads from the Java
// configuration object, plus the backend factory that builds the one backend.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "kivnativeclient_core/uni_client.h"
#include "orv_kiv_sdk/error.h"

namespace platform::async {
class Runtime;
}

namespace kivnativeclient_core {

using ClientRuntime = platform::async::Runtime;

struct AccessKeyAuth {
  std::string access_key;
  std::string secret_key;
  std::string security_token;
};
struct OAuthAuth {
  std::string token;
  // File-space backend: the refresh token its OAuth provider renews with.
  std::string refresh_token;
};
// The identity-token modes of the internal backend: the token sent with every
// request (Acp), or exchanged for access keys (ToAkSk).
enum class JorMode : std::uint8_t { Acp = 1, ToAkSk = 2 };
struct JorAuth {
  JorMode mode = JorMode::Acp;
  std::string user_service_name;
  // A secret. Absent: the token comes from the identity agent, a file or the environment.
  std::optional<std::string> jor_token;
};
using AuthMode = std::variant<AccessKeyAuth, OAuthAuth, JorAuth>;

struct EndpointDomain {
  std::string endpoint;
  std::optional<std::string> region;
};
// Service discovery by identifier, used by the internal backend only.
struct QsnDomain {
  std::string service_id;
  std::optional<std::string> idc;
  std::optional<std::string> cluster;
  std::optional<std::string> qel_idc;
  // "v4", "v6" or "dual-stack".
  std::optional<std::string> address_family;
};
using ServiceDomainType = std::variant<EndpointDomain, QsnDomain>;

struct PartSizes {
  std::int64_t read_part_size = 0;
  std::int64_t write_part_size = 0;
  // Part size of background copies.
  std::int64_t copy_part_size = 0;
};

struct ConnectionOptions {
  std::int64_t connect_timeout_ms = 0;
  std::int64_t request_timeout_ms = 0;
  std::int64_t max_connections = 0;
  std::int64_t idle_connection_time_ms = 0;
};

struct ProductInfo {
  std::string token = "welmora-native";
  std::string version = "1.0.0";
};

struct CacheOptions {
  std::string folder;
  std::int64_t block_size = 0;
  std::int64_t size_limit = 0;
  std::int64_t entry_limit = 0;
};

struct TempDirectory {
  std::string folder;
  // 0 or less: no limit.
  std::int64_t quota_bytes = 0;
};

// Read by the random-write set-up and the random-write streams.
struct RandomWriteOptions {
  std::optional<std::int64_t> part_size;
  std::int64_t background_flush_interval_secs = 30;
  std::int64_t background_flush_limit = 100;
  std::int64_t background_recycle_interval_secs = 30;
  std::int64_t background_recycle_limit = 60;
  std::int64_t file_slot_capacity = 1024;
  bool writeback_close = false;
  bool extra_flag = false;
};

struct KivClientConfig {
  BackendType backend_type = BackendType::OrvaneKiv;
  AuthMode auth = AccessKeyAuth{};
  ServiceDomainType service_domain = EndpointDomain{};
  // The internal backend asks the bucket name service for a bucket's servers.
  bool use_qel = false;
  PartSizes part_sizes;
  std::int64_t max_retry_count = 0;
  std::int64_t max_prefetch_tasks = 0;
  std::int64_t shared_prefetch_tasks = 0;
  bool enable_crc = false;
  std::int64_t max_upload_part_tasks = 0;
  std::int64_t shared_upload_part_tasks = 0;
  std::int64_t max_upload_part_copy_tasks = 0;
  std::int64_t shared_upload_part_copy_tasks = 0;
  // 0 or less: the machine's available parallelism.
  std::int64_t worker_threads = 0;
  bool dns_cache_async_refresh = false;
  std::optional<ConnectionOptions> connection_options;
  ProductInfo product_info;
  // An existing runtime to share.
  std::shared_ptr<ClientRuntime> runtime;
  std::optional<CacheOptions> cache_options;
  std::optional<TempDirectory> temp_directory;
  std::int64_t buffer_quota_bytes = 0;
  std::int64_t rate_limit_capacity = 0;
  std::int64_t rate_limit_rate = 0;
  std::optional<std::uint64_t> dravik_kiv_server_timeout_secs;
  std::int64_t read_stream_retry_count = 0;
  std::optional<RandomWriteOptions> random_write_options;
  bool enable_verify_ssl = true;
  std::set<std::string> retryable_409_ecs;
};

// What a backend constructor receives: the checked configuration, with the
// clamped retry count, the client runtime and the values creation fixes.
struct BackendInputs {
  const KivClientConfig& config;
  std::shared_ptr<ClientRuntime> runtime;
  std::int64_t max_retry_count = 0;
  bool is_custom_domain = false;
  std::optional<bool> backend_flag;
};

// Builds the backend of `inputs.config.backend_type`, or fails with the
// constructor's error. Kinds a factory cannot build are a client error.
using BackendFactory =
    std::function<KivResult<std::shared_ptr<UniClient>>(const BackendInputs& inputs)>;

// The factory of this build: it builds the public-cloud and the internal
// backend and refuses every other kind with "<kind> backend is not available
// in this build".
BackendFactory default_backend_factory();

// "OrvaneKiv", "OrvanePel", "DravikKiv", or "unknown backend type {n}".
std::string backend_type_name(BackendType type);

}  // namespace kivnativeclient_core
