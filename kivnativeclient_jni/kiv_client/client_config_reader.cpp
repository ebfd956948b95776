/*
 * Reads a Java config object and an optional context through their getters, checks them and turns
 * them into a core client that is registered under a number. read_client_config settles the
 * backend first, because the rules for discovery and authentication depend on it.
 * apply_create_arguments then adds the two values that come as plain arguments, and
 * register_new_client converts the result with to_core_config, creates the client and registers
 * it. Failures travel back as ArgResult errors, and the first one ends the reading.
 */
#include "kivnativeclient_jni/kiv_client/client_config_reader.h"

#include <utility>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/quota_limiter.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/java_getters.h"
#include "platform/text/trim.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

namespace core = kivnativeclient_core;

// Returns a bare std::unexpected, so it converts to the ArgResult of whichever function returns
// it, whatever its value type.
std::unexpected<NativeErrorInfo> local_failure(std::string message) {
  return std::unexpected(NativeErrorInfo::local(std::move(message)));
}

// The raw discovery settings before a mode is chosen. An empty optional means the setting was not
// given, which service_domain tests to pick or refuse a mode.
struct Discovery {
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  std::optional<std::string> qsn;
  std::optional<std::string> idc;
  std::optional<std::string> cluster;
  std::optional<std::string> qel_idc;
  bool use_qel = false;
  std::optional<std::string> address_family;
};

ArgResult<Discovery> read_discovery(JNIEnv* env, jobject config) {
  Discovery read;
  // Pairs each getter with the field it fills. The pointers refer to the local read, so the table
  // must not outlive it.
  std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"getRegion", &read.region}, {"getEndpoint", &read.endpoint}, {"getQsn", &read.qsn},
      {"getIdc", &read.idc},       {"getCluster", &read.cluster},   {"getQelIdc", &read.qel_idc}};
  for (auto& [getter, slot] : texts) {
    auto text = optional_trimmed_text(env, config, getter);
    // Two layers: the outer result says whether the getter worked, the inner optional whether
    // there was text. Returning here keeps further JNI calls from following a failed one.
    if (!text) return std::unexpected(text.error());
    *slot = std::move(*text);
  }
  auto use_qel = call_bool_getter(env, config, "isUseQel");
  if (!use_qel) return std::unexpected(use_qel.error());
  read.use_qel = *use_qel;
  auto family = optional_trimmed_text(env, config, "getAddressFamily");
  if (!family) return std::unexpected(family.error());
  read.address_family = std::move(*family);
  return read;
}

// Chooses between endpoint and QSN mode. OrvaneKiv accepts endpoint mode alone and needs a region;
// DravikKiv uses an endpoint if one is given and QSN otherwise.
ArgResult<std::variant<EndpointSettings, QsnSettings>> service_domain(core::BackendType backend,
                                                                      Discovery discovery) {
  if (backend == core::BackendType::OrvaneKiv) {
    // Tested before the endpoint, so an OrvaneKiv config with a qsn and no endpoint is told about
    // the QSN settings, not about the missing endpoint.
    if (discovery.qsn || discovery.idc || discovery.cluster || discovery.qel_idc ||
        discovery.address_family || discovery.use_qel)
      return local_failure("OrvaneKiv does not support QSN discovery settings");
    if (!discovery.endpoint)
      return local_failure("endpoint must not be blank for OrvaneKiv endpoint mode");
    if (!discovery.region)
      return local_failure("region must not be blank for OrvaneKiv endpoint mode");
    return EndpointSettings{std::move(*discovery.region), std::move(*discovery.endpoint)};
  }
  // From here on the backend is DravikKiv. An endpoint wins over QSN settings: with both an
  // endpoint and a qsn, the qsn is dropped and addressFamily is not checked. A missing region
  // becomes an empty string, which to_core_config treats as unset.
  if (discovery.endpoint)
    return EndpointSettings{std::move(discovery.region).value_or(""),
                            std::move(*discovery.endpoint)};
  // The match is exact, so "V4" is refused. No address family at all is accepted and stays unset.
  if (discovery.address_family && *discovery.address_family != "v4" &&
      *discovery.address_family != "v6" && *discovery.address_family != "dual-stack")
    return local_failure("addressFamily must be v4, v6, or dual-stack");
  // A missing qsn becomes an empty string, while the other four stay optional so that the core can
  // tell unset from given.
  return QsnSettings{std::move(discovery.qsn).value_or(""), std::move(discovery.idc),
                     std::move(discovery.cluster), std::move(discovery.qel_idc),
                     std::move(discovery.address_family)};
}

// Fills the fields that belong to the chosen mode and leaves the rest of JniAuth at their
// defaults. The mode names are compared exactly, so "aksk" ends at the unsupported authMode error.
ArgResult<JniAuth> read_auth(JNIEnv* env, jobject config, core::BackendType backend) {
  auto mode = require_non_blank_text(env, config, "getAuthMode", "authMode");
  if (!mode) return std::unexpected(mode.error());
  JniAuth auth;
  if (*mode == "AKSK") {
    auto access = require_non_blank_text(env, config, "getAccessKey", "accessKey");
    if (!access) return std::unexpected(access.error());
    auto secret = require_non_blank_text(env, config, "getSecretKey", "secretKey");
    if (!secret) return std::unexpected(secret.error());
    // The security token is optional: without one the field stays empty and the read still
    // succeeds.
    auto token = keep_if_non_blank(env, config, "getSecurityToken");
    if (!token) return std::unexpected(token.error());
    auth.kind = JniAuthKind::AkSk;
    auth.access_key = std::move(*access);
    auth.secret_key = std::move(*secret);
    auth.security_token = std::move(*token);
    return auth;
  }
  // Both JOR modes share the same getters and differ in the resulting kind and in whether a
  // service name is required.
  if (*mode == "JOR_ACP" || *mode == "JOR_TO_AKSK") {
    const bool exchange = *mode == "JOR_TO_AKSK";
    auto service = call_text_getter(env, config, "getUserServiceName");
    if (!service) return std::unexpected(service.error());
    auto token = call_text_getter(env, config, "getJorToken");
    if (!token) return std::unexpected(token.error());
    // Checked after both getters, so a getter that fails is reported ahead of an unsuitable
    // backend.
    if (backend == core::BackendType::OrvaneKiv)
      return local_failure("ACP authentication is only supported by the DravikKiv backend");
    // The service name is trimmed, so " svc " becomes "svc". Null and blank both leave this empty.
    std::optional<std::string> trimmed_service;
    if (*service && !is_blank(**service))
      trimmed_service = std::string(platform::text::trim_whitespace(**service));
    // JOR_TO_AKSK cannot go on without a service name. JOR_ACP can, and then carries an empty one.
    if (exchange && !trimmed_service)
      return local_failure("userServiceName must not be null or blank");
    auth.kind = exchange ? JniAuthKind::JorToAkSk : JniAuthKind::JorAcp;
    auth.user_service_name = std::move(trimmed_service).value_or("");
    // Unlike the service name, the token keeps its surrounding whitespace; the blank test just
    // decides whether it is stored at all.
    if (*token && !is_blank(**token)) auth.jor_token = std::move(**token);
    return auth;
  }
  return local_failure("unsupported authMode");
}

// Walks a table of getters instead of calling each by hand. To add a setting, add a row with its
// getter, its return type and the field to fill.
ArgResult<TuningSettings> read_tuning(JNIEnv* env, jobject config) {
  TuningSettings tuning;
  struct Number {
    const char* getter;
    // Selects call_long_getter or call_int_getter. It must match the Java return type, because JNI
    // finds a method by its signature.
    bool is_long;
    std::int64_t* slot;
    std::int64_t fallback;  // 0: none
  };
  struct Flag {
    const char* getter;
    bool* slot;
  };
  // The getters in the order they are called; a flag sits between the numbers.
  using Step = std::variant<Number, Flag>;
  // The slots point into tuning, which therefore has to live through the loop. Five numbers have a
  // fallback; the retry count and the six task counts have 0 and pass through as read.
  const Step steps[] = {
      Number{"getPartSize", true, &tuning.part_size, 8388608},
      Number{"getMaxRetryCount", false, &tuning.max_retry_count, 0},
      Number{"getMaxPrefetchTasks", false, &tuning.max_prefetch_tasks, 0},
      Number{"getSharedPrefetchTasks", false, &tuning.shared_prefetch_tasks, 0},
      Flag{"isEnableCrc", &tuning.enable_crc},
      Number{"getMaxUploadPartTasks", false, &tuning.max_upload_part_tasks, 0},
      Number{"getSharedUploadPartTasks", false, &tuning.shared_upload_part_tasks, 0},
      Flag{"isDnsCacheAsyncRefresh", &tuning.dns_cache_async_refresh},
      Number{"getMaxUploadPartCopyTasks", false, &tuning.max_upload_part_copy_tasks, 0},
      Number{"getSharedUploadPartCopyTasks", false, &tuning.shared_upload_part_copy_tasks, 0},
      Number{"getConnectionTimeoutMs", true, &tuning.connection_timeout_ms, 10000},
      Number{"getRequestTimeoutMs", true, &tuning.request_timeout_ms, 120000},
      Number{"getMaxConnections", false, &tuning.max_connections, 10000},
      Number{"getIdleConnectionTimeMs", true, &tuning.idle_connection_time_ms, 60000},
      Flag{"isEnableVerifySsl", &tuning.enable_verify_ssl},
  };
  for (const auto& step : steps) {
    if (const auto* flag = std::get_if<Flag>(&step)) {
      auto value = call_bool_getter(env, config, flag->getter);
      if (!value) return std::unexpected(value.error());
      *flag->slot = *value;
      continue;
    }
    const auto& number = std::get<Number>(step);
    // Both getter kinds end up in 64 bits, so one slot type serves int and long settings alike.
    std::int64_t value = 0;
    if (number.is_long) {
      auto read = call_long_getter(env, config, number.getter);
      if (!read) return std::unexpected(read.error());
      value = *read;
    } else {
      auto read = call_int_getter(env, config, number.getter);
      if (!read) return std::unexpected(read.error());
      value = *read;
    }
    *number.slot = number.fallback != 0 ? positive_or(value, number.fallback) : value;
  }
  return tuning;
}

}  // namespace

// Zero counts as not set, just like a negative value: positive_or(0, 10000) and positive_or(-5,
// 10000) give 10000, while positive_or(1, 10000) gives 1.
std::int64_t positive_or(std::int64_t value, std::int64_t fallback) {
  return value > 0 ? value : fallback;
}

// A null config is an error here, unlike a null context in read_client_context. The steps run in a
// fixed order, so a config with several mistakes reports the earliest one.
ArgResult<JniClientConfig> read_client_config(JNIEnv* env, jobject config) {
  if (config == nullptr) return local_failure("config must not be null");
  JniClientConfig read;
  auto backend = require_non_blank_text(env, config, "getBackendType", "backendType");
  if (!backend) return std::unexpected(backend.error());
  if (*backend == "orvane-kiv") {
    read.backend_type = core::BackendType::OrvaneKiv;
  } else if (*backend == "dravik-kiv") {
    read.backend_type = core::BackendType::DravikKiv;
  } else {
    return local_failure("backendType must be orvane-kiv or dravik-kiv");
  }
  auto discovery = read_discovery(env, config);
  if (!discovery) return std::unexpected(discovery.error());
  // Neither EndpointSettings nor QsnSettings is given this flag, so it is copied separately before
  // discovery is handed over.
  read.use_qel = discovery->use_qel;
  auto domain = service_domain(read.backend_type, std::move(*discovery));
  if (!domain) return std::unexpected(domain.error());
  read.service_domain = std::move(*domain);
  auto auth = read_auth(env, config, read.backend_type);
  if (!auth) return std::unexpected(auth.error());
  read.auth = std::move(*auth);
  auto tuning = read_tuning(env, config);
  if (!tuning) return std::unexpected(tuning.error());
  read.tuning = std::move(*tuning);
  // Catches a DNS refresh setting that DravikKiv does not take. The server timeout is not read
  // from the config object, so its rule comes into play when apply_create_arguments repeats the
  // check.
  if (auto checked = check_backend_options(read); !checked) return std::unexpected(checked.error());
  return read;
}

// A null context is a success with an empty optional, meaning no temp directory. Once a context is
// given, a blank directory is an error.
ArgResult<std::optional<JniClientContext>> read_client_context(JNIEnv* env, jobject context) {
  if (context == nullptr) return std::optional<JniClientContext>();
  auto directory = keep_if_non_blank(env, context, "getTempDirectory");
  // Needs two tests: the first for a getter that failed, the next for a directory that is null or
  // blank.
  if (!directory) return std::unexpected(directory.error());
  if (!*directory) return local_failure("tempDirectory must not be blank");
  auto quota = call_long_getter(env, context, "getTempQuotaBytes");
  if (!quota) return std::unexpected(quota.error());
  return std::optional<JniClientContext>(JniClientContext{std::move(**directory), *quota});
}

// Holds the rules that tie an option to one backend. It changes nothing, so it can be run again
// whenever the config gains a value.
ArgResult<void> check_backend_options(const JniClientConfig& config) {
  if (config.backend_type == core::BackendType::DravikKiv && config.tuning.dns_cache_async_refresh)
    return local_failure("dnsCacheAsyncRefresh is not supported by the DravikKiv backend");
  if (config.backend_type == core::BackendType::OrvaneKiv && config.server_timeout_secs)
    return local_failure("dravikKivServerTimeoutSecs is only supported by the DravikKiv backend");
  return {};
}

// Adds the arguments that arrive outside the config object. Both range checks come before the
// first write, so a negative value leaves config untouched; a refusal by the last check leaves the
// new values in it.
ArgResult<void> apply_create_arguments(JniClientConfig& config, std::int64_t server_timeout_secs,
                                       std::int32_t read_stream_retry_count) {
  if (server_timeout_secs < 0)
    return local_failure("dravikKivServerTimeoutSecs must not be negative");
  if (read_stream_retry_count < 0)
    return local_failure("readStreamRetryCount must be greater than or equal to zero");
  // Zero means no timeout was asked for and leaves the field as it was. That lets OrvaneKiv
  // callers pass 0, while 30 would be stored and then refused by check_backend_options.
  if (server_timeout_secs != 0)
    config.server_timeout_secs = static_cast<std::uint64_t>(server_timeout_secs);
  config.read_stream_retry_count = read_stream_retry_count;
  return check_backend_options(config);
}

// Copies checked settings into the core's form and reports no errors, so the checks above must
// have run first. resources may be null and is read just for the worker count.
core::KivClientConfig to_core_config(const JniClientConfig& config,
                                     const std::optional<JniClientContext>& context,
                                     const WriteResources* resources) {
  core::KivClientConfig out;
  out.backend_type = config.backend_type;
  switch (config.auth.kind) {
    case JniAuthKind::AkSk:
      out.auth = core::AccessKeyAuth{config.auth.access_key, config.auth.secret_key,
                                     config.auth.security_token.value_or("")};
      break;
    // The two JOR kinds share one core type and are told apart by its mode.
    case JniAuthKind::JorAcp:
    case JniAuthKind::JorToAkSk:
      out.auth = core::JorAuth{.mode = config.auth.kind == JniAuthKind::JorAcp
                                           ? core::JorMode::Acp
                                           : core::JorMode::ToAkSk,
                               .user_service_name = config.auth.user_service_name,
                               .jor_token = config.auth.jor_token};
      break;
  }
  if (const auto* endpoint = std::get_if<EndpointSettings>(&config.service_domain)) {
    core::EndpointDomain domain{.endpoint = endpoint->endpoint};
    // Turns the empty string from service_domain back into an unset region. OrvaneKiv configs read
    // here have a region, so this matters for DravikKiv.
    if (!endpoint->region.empty()) domain.region = endpoint->region;
    out.service_domain = std::move(domain);
  } else {
    const auto& qsn = std::get<QsnSettings>(config.service_domain);
    out.service_domain = core::QsnDomain{.service_id = qsn.qsn,
                                         .idc = qsn.idc,
                                         .cluster = qsn.cluster,
                                         .qel_idc = qsn.qel_idc,
                                         .address_family = qsn.address_family};
  }
  out.use_qel = config.use_qel;
  const auto& tuning = config.tuning;
  // Java has a single part size, which applies to reads, writes and copies alike.
  out.part_sizes = {.read_part_size = tuning.part_size,
                    .write_part_size = tuning.part_size,
                    .copy_part_size = tuning.part_size};
  out.max_retry_count = tuning.max_retry_count;
  out.max_prefetch_tasks = tuning.max_prefetch_tasks;
  out.shared_prefetch_tasks = tuning.shared_prefetch_tasks;
  out.enable_crc = tuning.enable_crc;
  out.max_upload_part_tasks = tuning.max_upload_part_tasks;
  out.shared_upload_part_tasks = tuning.shared_upload_part_tasks;
  out.max_upload_part_copy_tasks = tuning.max_upload_part_copy_tasks;
  out.shared_upload_part_copy_tasks = tuning.shared_upload_part_copy_tasks;
  out.worker_threads = resources != nullptr ? resources->worker_threads : 0;
  out.dns_cache_async_refresh = tuning.dns_cache_async_refresh;
  out.connection_options =
      core::ConnectionOptions{.connect_timeout_ms = tuning.connection_timeout_ms,
                              .request_timeout_ms = tuning.request_timeout_ms,
                              .max_connections = tuning.max_connections,
                              .idle_connection_time_ms = tuning.idle_connection_time_ms};
  out.product_info = core::ProductInfo{};
  // Random write options are set together with the temp directory, so a client without a context
  // gets neither.
  if (context) {
    out.temp_directory = core::TempDirectory{context->temp_directory, context->temp_quota_bytes};
    out.random_write_options = core::RandomWriteOptions{};
  }
  // None of the getters read above supplies these three, so they are fixed here.
  out.buffer_quota_bytes = 0;
  out.rate_limit_capacity = 0;
  out.rate_limit_rate = 0;
  out.dravik_kiv_server_timeout_secs = config.server_timeout_secs;
  out.read_stream_retry_count = config.read_stream_retry_count;
  out.enable_verify_ssl = tuning.enable_verify_ssl;
  // Set for OrvaneKiv alone; with DravikKiv the list keeps its default.
  if (config.backend_type == core::BackendType::OrvaneKiv)
    out.retryable_409_ecs = {"0026-00000022"};
  return out;
}

// Creates first and registers second, so a client that could not be created never gets an entry.
// resources is taken by value, so on failure it is released when the function returns.
ArgResult<std::int64_t> register_new_client(const JniClientConfig& config,
                                            const std::optional<JniClientContext>& context,
                                            std::optional<WriteResources> resources) {
  // Lends the resources as a pointer, null when there are none. They must still be whole here,
  // which is why the quota is moved out later.
  auto client =
      core::KivClient::create(to_core_config(config, context, resources ? &*resources : nullptr));
  if (!client)
    return std::unexpected(NativeErrorInfo::from_kiv_error_owned(std::move(client.error())));
  // The entry takes over both the client and the write quota; without resources the quota is null.
  ClientEntry entry{std::move(*client), resources ? std::move(resources->write_quota) : nullptr};
  return register_client(std::move(entry));
}

}  // namespace kivnativeclient_jni::kiv_client
