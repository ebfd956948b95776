/*
 * Checks a key set and turns an authentication snapshot into the form the SDK takes.
 * check_credentials runs first and settles which combinations may exist; sdk_auth_of then picks
 * the credential kind from which parts are filled, or sets up a token provider when the snapshot
 * holds no keys.
 */
#include "kivnativeclient_core/uni_client_dravik_kiv/credentials.h"

#include <utility>

#include "kiv_sdk/jor.h"
#include "platform/text/trim.h"

namespace kivnativeclient_core::uni_client_dravik_kiv {

KivResult<DravikKivCredentials> check_credentials(std::string access_key, std::string secret_key,
                                                  std::optional<std::string> security_token) {
  // Trimming serves the test alone; a token that is kept retains its spaces. Dropping blank tokens
  // first lets an empty secret with token "   " pass as access key only.
  if (security_token && platform::text::trim_whitespace(*security_token).empty())
    security_token.reset();
  if (security_token && secret_key.empty())
    return orv_kiv_sdk::fail("security_token requires secret_key for DravikKiv client");
  return DravikKivCredentials{std::move(access_key), std::move(secret_key),
                              std::move(security_token)};
}

SdkAuth sdk_auth_of(const AuthSnapshot& snapshot) {
  using Kind = kiv_sdk::CredentialSource::Kind;
  SdkAuth out;
  if (const auto* keys = std::get_if<std::shared_ptr<const DravikKivCredentials>>(&snapshot)) {
    const DravikKivCredentials& value = **keys;
    // Tested before the token, so a token without a secret would be ignored here;
    // check_credentials refuses that pair.
    if (value.secret_key.empty()) {
      out.credentials = {.kind = Kind::AccessKeyOnly, .access_key = value.access_key};
    } else if (!value.security_token) {
      out.credentials = {
          .kind = Kind::AccessKey, .access_key = value.access_key, .secret_key = value.secret_key};
    } else {
      out.credentials = {.kind = Kind::SecurityToken,
                         .access_key = value.access_key,
                         .secret_key = value.secret_key,
                         .security_token = *value.security_token};
    }
    return out;
  }
  const auto& jor = std::get<JorSetting>(snapshot);
  out.jor_mode = static_cast<std::uint8_t>(jor.mode);
  out.user_service_name = jor.user_service_name;
  // Without a token the provider stays null while mode and service name are still passed on.
  if (jor.jor_token)
    out.token_provider = std::make_shared<kiv_sdk::jor::StaticJorTokenProvider>(*jor.jor_token);
  return out;
}

kiv_sdk::CredentialSource refreshed_source(const DravikKivCredentials& credentials) {
  // The kind is fixed, so credentials without a token yield SecurityToken with an empty one.
  return {.kind = kiv_sdk::CredentialSource::Kind::SecurityToken,
          .access_key = credentials.access_key,
          .secret_key = credentials.secret_key,
          .security_token = credentials.security_token.value_or("")};
}

}  // namespace kivnativeclient_core::uni_client_dravik_kiv
