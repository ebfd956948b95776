// Where the public-cloud SDK sends its requests: the region, the data and
// control endpoints resolved from the caller's texts, the request host and URL
// built from them, and the User-Agent value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kiv_sdk/error.h"

namespace orv_kiv_sdk::config {

struct ClientConfig {
  // Trimmed, letter case as given.
  std::string region;
  // "http://" or "https://".
  std::string scheme;
  // Host of the data endpoint, with ":" and the port when it is not the default.
  std::string domain;
  std::optional<std::uint16_t> port;
  // Empty when the client has no control endpoint.
  std::string control_scheme;
  std::string control_domain;
  // The domain addresses one bucket already: no bucket name goes in front of it.
  bool is_custom_domain = false;
  // Uploads are checked against the service's CRC-64.
  bool enable_crc = true;
  // Upload requests without a Content-Type get one from the key's extension.
  bool auto_recognize_content_type = true;
  // User-metadata names and Content-Disposition go out unencoded.
  bool disable_encoding_meta = false;
  std::string agent_product;
  std::string agent_component;
  std::string agent_version;
  std::optional<std::map<std::string, std::string>> agent_pairs;
  std::string user_agent;
};

struct ParsedEndpoint {
  std::string scheme;
  std::string domain;
  std::optional<std::uint16_t> port;

  bool operator==(const ParsedEndpoint&) const = default;
};

struct ParsedDomain {
  std::string host;
  // Without "://", for example "https".
  std::string scheme_name;
  std::optional<std::uint16_t> port;

  bool operator==(const ParsedDomain&) const = default;
};

// Sets region, scheme, domain and port; on failure the configuration is unchanged.
KivResult<void> resolve_endpoint(ClientConfig& config, std::string_view endpoint,
                                 std::string_view region);
// Runs after resolve_endpoint; an empty text takes the region's table entry,
// and a region without one leaves the client without a control endpoint.
KivResult<void> resolve_control_endpoint(ClientConfig& config, std::string_view control_endpoint);

KivResult<ParsedEndpoint> parse_endpoint(std::string_view endpoint);
KivResult<ParsedDomain> parse_domain(std::string_view text);

// An empty domain stands for the configured one.
std::string build_host(const ClientConfig& config, std::string_view bucket, std::string_view domain,
                       bool is_custom_domain);
std::string host_for_bucket(const ClientConfig& config, std::string_view bucket);

// The URL without a query: scheme, virtual host, then "/" and the encoded key
// when there is a key. Empty scheme or domain stand for the configured ones.
std::string build_url(const ClientConfig& config, std::string_view bucket, std::string_view key,
                      std::string_view scheme, std::string_view domain, bool is_custom_domain);
std::string url_for(const ClientConfig& config, std::string_view bucket, std::string_view key);

// Writes config.user_agent from the product token and the caller's parts.
void user_agent(ClientConfig& config);

}  // namespace orv_kiv_sdk::config
