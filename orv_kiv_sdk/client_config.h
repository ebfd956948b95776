// The public-cloud client's full configuration: the request-building settings
// of ClientConfig plus transport, retry, DNS-cache and TLS settings, and the
// defaults every client starts from.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "orv_kiv_sdk/config.h"

namespace orv_kiv_sdk::config {

// `scheme` of the base is the endpoint scheme ("https://" gives the DNS cache
// port 443) and `port` the endpoint's explicit port.
struct PublicKivConfig : ClientConfig {
  std::string control_endpoint;
  std::string proxy_host;
  std::string proxy_username;
  std::string proxy_password;  // a secret
  std::string ca_certificate_path;
  // The TLS client identity: a certificate chain and its private key, both PEM
  // files; used only when both are set.
  std::string client_certificate_path;
  std::string client_key_path;
  // Error codes ("ec") of 409 answers that are worth another attempt.
  std::unordered_set<std::string> retryable_409_ecs;
  std::int64_t max_retry_count = 3;
  std::int64_t request_timeout_ms = 120'000;  // applied only when above 0
  std::int64_t connection_timeout_ms = 10'000;
  std::int64_t max_connections = 1024;
  std::int64_t idle_connection_time_ms = 60'000;
  std::int64_t dns_cache_minutes = 15;  // no DNS cache below 1
  std::int64_t proxy_port = -1;         // -1: none
  std::int64_t expect_100_continue_threshold = 65'536;
  std::int64_t high_latency_threshold_kib = 100;  // 0 or less: off
  bool enable_verify_ssl = true;
  bool dns_cache_async_refresh = true;
};

// Region "cn-beijing" and the defaults above; CRC, automatic content type on.
PublicKivConfig default_client_config();

// The largest DNS cache time kept: larger settings are cut to it, so that the
// expiry instant stays representable.
inline constexpr std::int64_t kMaxDnsCacheMinutes = 100LL * 366 * 24 * 60;

}  // namespace orv_kiv_sdk::config
