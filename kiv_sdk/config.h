// The configuration of one internal SDK client: where requests go (endpoint
// or discovery settings), the user-agent identity, HTTP limits and switches;
// and the builder that the internal backend hands to the client constructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time/saturating.h"

namespace kiv_sdk::jor {
class JorTokenProvider;
}

namespace kiv_sdk::config {

// The service identifier of the object store's API when none is configured.
inline constexpr std::string_view kDefaultServiceIdentifier = "kiv.access.api";

struct ClientConfig {
  std::optional<std::uint64_t> server_timeout_secs;
  std::string endpoint;  // empty: discovery
  std::string scheme = "http";
  std::string service_identifier{kDefaultServiceIdentifier};
  std::string idc;
  std::string qel_idc;  // empty: idc
  std::string region;
  std::string cluster = "default";
  std::string address_family;  // "v4", "v6", "dual-stack" or empty
  std::string remote_qsn = "-";
  std::string user_agent_product;
  std::string user_agent_component;
  std::string user_agent_version;
  std::string user_agent_text;  // written by user_agent()
  std::string user_service_name;
  std::string extra_text;  // kept for the internal backend
  std::uint64_t max_retry_count = 3;
  std::uint64_t request_timeout_ms = 10'000;
  std::uint64_t connect_timeout_ms = 10'000;
  std::uint64_t max_connections = 1024;
  std::uint64_t idle_connection_time_ms = 60'000;
  std::optional<std::map<std::string, std::string>> user_agent_extras;
  bool use_qel = false;
  bool force_service_identifier = false;
  bool rendezvous_selection = false;
  bool enable_crc = true;
  bool enable_verify_ssl = true;
  bool no_proxy = false;
  bool discovery_no_proxy = false;
  // Local upload files are read by blocking reads on the runtime's blocking
  // pool instead of through the asynchronous file reader.
  bool use_blocking_file_io = false;
  std::uint8_t identity_token_mode = 0;
};

// A setting in milliseconds as a duration; one past the signed range stays the
// longest duration instead of wrapping negative.
inline std::chrono::milliseconds as_millis(std::uint64_t ms) {
  return platform::time::saturating_cast<std::chrono::milliseconds>(
      std::chrono::duration<std::uint64_t, std::milli>(ms));
}

// Reads one environment variable: none when unset or not valid UTF-8.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment, through that reader.
std::optional<std::string> read_env(std::string_view name);

// Applies "KIV_FORCE_QSN": "true" forces the consul-style lookup of the
// configured service identifier, any other non-blank text (but "false") also
// replaces the identifier. Never with `use_qel`.
void force_service_identifier(ClientConfig& config, const EnvReader& env = read_env);

// Writes `user_agent_text` from the identity texts and the extra pairs.
void user_agent(ClientConfig& config);

struct ClientBuilder {
  ClientConfig config;
  std::string bucket;
  std::shared_ptr<jor::JorTokenProvider> token_provider;

  ClientBuilder& with_bucket(std::string_view name);
  // Replaces the provider with a fixed token.
  ClientBuilder& static_token(std::string_view token);
};

}  // namespace kiv_sdk::config
