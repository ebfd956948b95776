// The authentication of the internal backend: the checked access-key texts,
// the identity-token setting, and the SDK fields a new SDK client gets from
// either.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kiv_sdk/signer.h"
#include "kivnativeclient_core/kiv_client/config.h"
#include "orv_kiv_sdk/error.h"

namespace kiv_sdk::jor {
class JorTokenProvider;
}

namespace kivnativeclient_core::uni_client_dravik_kiv {

// Immutable; a change of credentials replaces the whole value.
struct DravikKivCredentials {
  std::string access_key;
  std::string secret_key;                     // a secret
  std::optional<std::string> security_token;  // a secret
};

// A blank token is dropped, any other kept untrimmed; a token needs a secret key.
KivResult<DravikKivCredentials> check_credentials(std::string access_key, std::string secret_key,
                                                  std::optional<std::string> security_token);

struct JorSetting {
  std::string user_service_name;
  std::optional<std::string> jor_token;  // a secret
  JorMode mode = JorMode::Acp;
};

// What one SDK client creation uses: the very credential value of the set (so
// that a replacement meanwhile can be seen), or the identity-token setting.
using AuthSnapshot = std::variant<std::shared_ptr<const DravikKivCredentials>, JorSetting>;

// The authentication fields of one SDK client.
struct SdkAuth {
  kiv_sdk::CredentialSource credentials;
  std::string user_service_name;
  std::shared_ptr<kiv_sdk::jor::JorTokenProvider> token_provider;
  std::uint8_t jor_mode = 0;
};

// An empty secret key sends the access key alone; a pair signs, with the
// token when there is one. A given identity token becomes a fixed provider.
SdkAuth sdk_auth_of(const AuthSnapshot& snapshot);

// The form stored clients take on an in-place refresh: always a signing pair,
// an empty token meaning none.
kiv_sdk::CredentialSource refreshed_source(const DravikKivCredentials& credentials);

}  // namespace kivnativeclient_core::uni_client_dravik_kiv
