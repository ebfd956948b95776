// The configuration of one file-space SDK client, its defaults and the user
// agent built from the caller's application triple.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace orv_pel_sdk {

struct PelConfig {
  std::string endpoint = "https://pel.orvane.com";
  std::string region = "cn-beijing";
  std::string user_agent;  // empty: filled by config::user_agent at client build
  std::string app_name;
  std::string app_module;
  std::string app_version;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds pool_idle_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds retry_base_delay = std::chrono::milliseconds(100);
  std::chrono::nanoseconds retry_max_delay = std::chrono::seconds(30);
  std::uint32_t max_retries = 3;
  std::optional<std::map<std::string, std::string>> user_agent_extras;
  std::size_t pool_max_idle_per_host = 1024;
  bool verify_tls = true;
  bool enable_auth = true;
  bool enable_crc64 = true;
  bool auto_content_type = true;
  bool async_file_io = true;

  // Adds one key/value pair to the user agent's extras, creating the map.
  void add_user_agent_extra(std::string key, std::string value);
};

namespace config {

inline constexpr std::string_view kSdkVersion = "2.0.2";

// The configuration with `user_agent` filled in; a non-empty one is kept.
PelConfig user_agent(PelConfig config);

}  // namespace config
}  // namespace orv_pel_sdk
