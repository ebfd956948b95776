/*
 * Builds a user agent from the SDK version, the platform and the caller's application names, and
 * collects extra key/value pairs for it. Extras have to be added before config::user_agent runs,
 * since a filled user_agent is returned unchanged.
 */
#include "orv_pel_sdk/config.h"

#include <fmt/format.h>

namespace orv_pel_sdk {

namespace {

constexpr std::string_view kOs = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// The result may point into text, so that string has to outlive it.
std::string_view or_undefined(const std::string& text) {
  return text.empty() ? std::string_view("UNDEFINED") : std::string_view(text);
}

}  // namespace

void PelConfig::add_user_agent_extra(std::string key, std::string value) {
  if (!user_agent_extras) user_agent_extras.emplace();
  (*user_agent_extras)[std::move(key)] = std::move(value);
}

PelConfig config::user_agent(PelConfig config) {
  if (!config.user_agent.empty()) return config;
  std::string agent = fmt::format("orv-pel-sdk/{} ({}/{})", kSdkVersion, kOs, kArch);
  const bool no_extras = !config.user_agent_extras || config.user_agent_extras->empty();
  if (config.app_name.empty() && config.app_module.empty() && config.app_version.empty() &&
      no_extras) {
    config.user_agent = std::move(agent);
    return config;
  }
  // Name a, no module, version c and the extras z=1 and b=2 append " -- a/UNDEFINED/c(b/2;z/1)".
  agent += fmt::format(" -- {}/{}/{}", or_undefined(config.app_name),
                       or_undefined(config.app_module), or_undefined(config.app_version));
  // Tests presence, not content: an empty map beside an app name still yields "()".
  if (config.user_agent_extras) {
    agent += '(';
    bool first = true;
    for (const auto& [key, value] : *config.user_agent_extras) {  // std::map: byte order
      if (!first) agent += ';';
      first = false;
      agent += key;
      agent += '/';
      agent += value;
    }
    agent += ')';
  }
  config.user_agent = std::move(agent);
  return config;
}

}  // namespace orv_pel_sdk
