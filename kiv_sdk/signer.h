// Access-key signatures of internal object-store requests: an HMAC-SHA256 over
// a line-oriented text, keyed with the secret key, URL-safe Base64 without
// padding cut to 30 characters, valid for one hour.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv_sdk/config.h"
#include "kiv_sdk/request.h"
#include "orv_kiv_sdk/error.h"
#include "platform/crypto/hmac.h"
#include "platform/time/utc_time.h"

namespace kiv_sdk {

// The credentials an internal client holds; swapped whole on refresh.
struct CredentialSource {
  // AccessKeyOnly: the access key is sent alone and nothing is signed.
  enum class Kind { AccessKey, StsKey, SecurityToken, AccessKeyOnly, None };
  Kind kind = Kind::None;
  std::string access_key;
  std::string secret_key;      // a secret
  std::string security_token;  // a secret
};

struct SigningKeyPair {
  std::string access_key;
  std::string secret_key;      // a secret
  std::string security_token;  // a secret; empty when there is none
  // The secret set up once for every signature; none: set up per signature.
  std::shared_ptr<const platform::crypto::HmacSha256Key> keyed_secret;
  // Requests carry "X-Kiv-Access" alone, without a signature.
  bool access_key_only = false;
};

// None: requests go out unsigned.
using SigningCredentials = std::optional<SigningKeyPair>;

// `keyed` sets the secret up once, for credentials that sign many requests.
SigningCredentials signing_credentials_from_source(const CredentialSource& source,
                                                   bool keyed = false);

}  // namespace kiv_sdk

namespace kiv_sdk::signer {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::array<std::string_view, 3> SIGNED_HEADER_NAMES = {
    "range", "x-kiv-copy-source", "x-kiv-copy-destination"};
inline constexpr std::array<std::string_view, 6> UNSIGNED_QUERY_NAMES = {
    "timeout", "kiv-algorithm", "kiv-expiration", "kiv-signature", "kiv-signname",
    "kiv-credential"};

// Adds "x-kiv-security-token" (when there is one) and "X-Kiv-Signature"; an
// access-key-only pair adds "X-Kiv-Access" alone.
KivResult<void> sign_request(const SigningCredentials& credentials, TranslatedRequest& request,
                             const config::ClientConfig& config);
KivResult<void> sign_request_at(const SigningCredentials& credentials, TranslatedRequest& request,
                                const config::ClientConfig& config, platform::time::UtcTime now);

// Adds "X-Kiv-Copy-Signature" over the copy-source text; nothing for an
// access-key-only pair.
KivResult<void> sign_copy_source(const SigningCredentials& credentials, TranslatedRequest& request,
                                 const config::ClientConfig& config,
                                 std::string_view copy_source_path);
KivResult<void> sign_copy_source_at(const SigningCredentials& credentials,
                                    TranslatedRequest& request, const config::ClientConfig& config,
                                    std::string_view copy_source_path,
                                    platform::time::UtcTime now);

// The text that is signed (exposed for tests and diagnostics with secrets out).
std::string string_to_sign(std::string_view method, std::string_view path,
                           std::string_view payload, const Pairs& signed_headers,
                           Pairs query_pairs, std::int64_t expiration);

KivResult<std::string> compute_signature(const SigningKeyPair& credentials,
                                         std::string_view method, std::string_view path,
                                         std::string_view payload, const Pairs& signed_headers,
                                         const Pairs& query_pairs, std::int64_t expiration);

Pairs canonical_headers(const StringMap& headers);
Pairs canonical_query(const StringMap& query);

std::array<std::uint8_t, 32> hmac_sha256(std::string_view message, std::string_view key);

}  // namespace kiv_sdk::signer
