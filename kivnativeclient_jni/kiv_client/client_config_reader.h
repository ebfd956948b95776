// Client settings read from Java: the configuration object of the createV2
// family (getters in a fixed order, checked against the chosen backend), the
// context object of createV2WithContext, the legacy plain arguments, and the
// turning of them into the core's client options and a registered client.
#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kivnativeclient_core/kiv_client/config.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"

namespace kivnativeclient_core {
class QuotaLimiter;
}

namespace kivnativeclient_jni::kiv_client {

struct EndpointSettings {
  std::string region;
  std::string endpoint;
};

// Discovery of the internal backend's servers.
struct QsnSettings {
  std::string qsn;
  std::optional<std::string> idc;
  std::optional<std::string> cluster;
  std::optional<std::string> qel_idc;
  std::optional<std::string> address_family;
};

enum class JniAuthKind { AkSk, JorAcp, JorToAkSk };

struct JniAuth {
  JniAuthKind kind = JniAuthKind::AkSk;
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> security_token;
  std::string user_service_name;
  std::optional<std::string> jor_token;
};

// The tuning numbers with their defaults already applied.
struct TuningSettings {
  std::int64_t part_size = 8388608;
  std::int64_t max_retry_count = 0;
  std::int64_t max_prefetch_tasks = 0;
  std::int64_t shared_prefetch_tasks = 0;
  bool enable_crc = false;
  std::int64_t max_upload_part_tasks = 0;
  std::int64_t shared_upload_part_tasks = 0;
  bool dns_cache_async_refresh = false;
  std::int64_t max_upload_part_copy_tasks = 0;
  std::int64_t shared_upload_part_copy_tasks = 0;
  std::int64_t connection_timeout_ms = 10000;
  std::int64_t request_timeout_ms = 120000;
  std::int64_t max_connections = 10000;
  std::int64_t idle_connection_time_ms = 60000;
  bool enable_verify_ssl = true;
};

struct JniClientConfig {
  kivnativeclient_core::BackendType backend_type = kivnativeclient_core::BackendType::OrvaneKiv;
  std::variant<EndpointSettings, QsnSettings> service_domain;
  bool use_qel = false;
  JniAuth auth;
  TuningSettings tuning;
  std::optional<std::uint64_t> server_timeout_secs;
  std::int64_t read_stream_retry_count = 3;
};

struct JniClientContext {
  std::string temp_directory;
  std::int64_t temp_quota_bytes = 0;
};

struct WriteResources {
  std::shared_ptr<kivnativeclient_core::QuotaLimiter> write_quota;
  std::int64_t worker_threads = 0;
};

// The values of a part-size, time-out or connection getter after its default.
std::int64_t positive_or(std::int64_t value, std::int64_t fallback);

// Null: "config must not be null"; then every getter in order with its checks.
ArgResult<JniClientConfig> read_client_config(JNIEnv* env, jobject config);
// Null gives no context; otherwise getTempDirectory (blank: "tempDirectory must
// not be blank", kept untrimmed), then getTempQuotaBytes.
ArgResult<std::optional<JniClientContext>> read_client_context(JNIEnv* env, jobject context);

// The internal backend with the DNS refresh flag; the public backend with a server time-out.
ArgResult<void> check_backend_options(const JniClientConfig& config);
// The create arguments after the configuration: negative time-out, negative
// retry count, then the backend checks again with the time-out (0: none).
ArgResult<void> apply_create_arguments(JniClientConfig& config, std::int64_t server_timeout_secs,
                                       std::int32_t read_stream_retry_count);

// The core's client options: the constants the Java side never supplies, the
// context's folder and quota with the random-write defaults, the worker count.
kivnativeclient_core::KivClientConfig to_core_config(const JniClientConfig& config,
                                                     const std::optional<JniClientContext>& context,
                                                     const WriteResources* resources);

// KivClient::create, then the client registry under a new handle.
ArgResult<std::int64_t> register_new_client(const JniClientConfig& config,
                                            const std::optional<JniClientContext>& context,
                                            std::optional<WriteResources> resources);

}  // namespace kivnativeclient_jni::kiv_client
