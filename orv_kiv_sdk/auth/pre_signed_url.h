// Pre-signed URLs: one request's signature, access key, signing time and
// validity carried in the URL's query, so a third party can make the request
// without credentials. Built locally; nothing is sent or logged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "orv_kiv_sdk/auth/signer.h"
#include "orv_kiv_sdk/config.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"

namespace orv_kiv_sdk {

struct PreSignedUrlInput {
  std::string bucket;                         // trimmed before use
  std::string key;                            // used unchanged
  std::string alternative_endpoint;           // replaces the configured endpoint when set
  std::map<std::string, std::string> header;  // headers the URL's user will send
  std::map<std::string, std::string> query;   // extra query parameters
  std::int64_t expires = 0;                   // seconds; below 1 means 3600
  bool sign_all_headers = false;
  std::optional<bool> is_custom_domain;  // unset: the configuration's
  HttpMethod http_method = HttpMethod::Get;
};

struct PreSignedUrlOutput {
  std::string signed_url;
  // The input's headers plus "Host"; empty for a URL without a signature.
  RequestStringMap signed_header;
};

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::auth {

inline constexpr std::int64_t kDefaultPreSignedExpires = 3600;
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Without an access key or secret key the URL carries no query at all.
KivResult<PreSignedUrlOutput> pre_signed_url(const config::ClientConfig& config,
                                             const SigningCredentials& credentials,
                                             const PreSignedUrlInput& input);

}  // namespace orv_kiv_sdk::auth
