/*
 * Fills in the settings of one client by editing the ClientConfig or ClientBuilder it is given in
 * place. The environment is reached through the EnvReader argument, so a caller can supply its own
 * variables. user_agent() writes a snapshot: identity fields or extras changed afterwards do not
 * show in the text until it runs again.
 */
#include "kiv_sdk/config.h"

#include <cstdlib>

#include <fmt/format.h>

#include "kiv_sdk/jor.h"
#include "platform/text/ascii.h"
#include "platform/text/trim.h"
#include "platform/text/utf8.h"

namespace kiv_sdk::config {

std::optional<std::string> read_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !platform::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void force_service_identifier(ClientConfig& config, const EnvReader& env) {
  const auto value = env("KIV_FORCE_QSN");
  if (!value) return;
  const std::string_view text = platform::text::trim_whitespace(*value);
  if (text.empty() || platform::text::eq_ignore_ascii_case(text, "false") || config.use_qel) {
    return;
  }
  config.force_service_identifier = true;
  // "True" only sets the flag and keeps the configured identifier; " my.service.x " also stores
  // "my.service.x". The assignment copies, as `text` only views the local `value`.
  if (!platform::text::eq_ignore_ascii_case(text, "true")) config.service_identifier = text;
}

void user_agent(ClientConfig& config) {
  constexpr std::string_view kProduct = "dravik-kiv-sdk/0.1.29";
  const bool has_extras = config.user_agent_extras && !config.user_agent_extras->empty();
  const bool has_identity = !config.user_agent_product.empty() ||
                            !config.user_agent_component.empty() ||
                            !config.user_agent_version.empty();
  std::string text = fmt::format("{} (linux/x86_64)", kProduct);
  if (has_identity || has_extras) {
    const auto or_undefined = [](const std::string& s) -> std::string_view {
      return s.empty() ? std::string_view("undefined") : std::string_view(s);
    };
    // One filled field is enough for the whole triple: component "s" alone gives
    // "undefined/s/undefined". Extras without an identity get three "undefined", so the
    // parentheses always follow a triple.
    text += fmt::format(" -- {}/{}/{}", or_undefined(config.user_agent_product),
                        or_undefined(config.user_agent_component),
                        or_undefined(config.user_agent_version));
  }
  if (has_extras) {
    // std::map keeps the pairs sorted by key in byte order.
    text += '(';
    bool first = true;
    for (const auto& [key, value] : *config.user_agent_extras) {
      if (!first) text += ';';
      first = false;
      text += fmt::format("{}/{}", key, value);
    }
    text += ')';
  }
  config.user_agent_text = std::move(text);
}

ClientBuilder& ClientBuilder::with_bucket(std::string_view name) {
  bucket = std::string(name);
  return *this;
}

ClientBuilder& ClientBuilder::static_token(std::string_view token) {
  token_provider = std::make_shared<jor::StaticJorTokenProvider>(std::string(token));
  return *this;
}

}  // namespace kiv_sdk::config
