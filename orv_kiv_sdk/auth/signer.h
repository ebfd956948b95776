// Request signing with "KIV4-HMAC-SHA256": canonical request, string to sign
// and the four-step signing key, carried in the Authorization header. The
// building blocks serve the pre-signed URLs too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orv_kiv_sdk/auth/signing_key_cache.h"
#include "orv_kiv_sdk/config.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"

namespace orv_kiv_sdk::auth {

// The SHA-256 of zero octets, the payload line of every signed request.
inline constexpr std::string_view kEmptyBodyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kAlgorithm = "KIV4-HMAC-SHA256";

// The keys a request is signed with; an empty text counts as absent.
struct SigningCredentials {
  std::string_view access_key;
  std::string_view secret_key;      // a secret
  std::string_view security_token;  // a secret
};

struct CredentialScope {
  std::string request_time;  // "%Y%m%dT%H%M%SZ"
  std::string date;          // its first 8 characters
  std::string scope;         // date "/" region "/kiv/request"
};

struct CanonicalHeaders {
  std::string text;            // "name:value\n" per signed header
  std::string signed_headers;  // the names joined by ";"
  std::string payload_hash;    // a selected "x-kiv-content-sha256", else empty
};

// Uses `time` when given, else the current UTC time.
CredentialScope credential_scope(std::string_view region, std::optional<UtcTime> time);

// Lower-cased names of `second` then `header` (so `header` wins a clash),
// sorted; without `select_all` only host, content-type and "x-kiv-" names.
CanonicalHeaders canonical_headers(const RequestStringMap& header, const RequestStringMap* second,
                                   bool select_all);

// Method, encoded key, sorted encoded query, headers, signed names and payload
// hash joined by "\n". Every value of `query` is replaced by its encoded form.
std::string canonical_request(std::string_view method, std::optional<RequestStringMap>& query,
                              std::string_view key, std::string_view canonical_header_text,
                              std::string_view signed_headers, std::string_view payload_hash);

std::string string_to_sign(std::string_view request_time, std::string_view scope,
                           std::string_view canonical_request);

// 64 lower-case hexadecimal characters. With `keys`, the signing key is taken
// from (and derived into) that cache.
std::string calc_signature(std::string_view string_to_sign, std::string_view date,
                           std::string_view region, std::string_view secret_key,
                           SigningKeyCache* keys = nullptr);

// What the signer works on, whatever the request's body kind.
struct SignTarget {
  HttpMethod method;
  std::string_view bucket;
  std::string_view key;
  RequestStringMap& header;
  std::optional<RequestStringMap>& query;
  const std::optional<RequestStringMap>& meta;
};

// Adds the token, "Host", "x-kiv-date", the admitted extra headers and query
// parameters and, unless anonymous, "Authorization"; encodes the query values.
// Fails only when the bucket would go into the host name and breaks the
// bucket-name rule. `keys`, when given, holds the client's derived signing key.
KivResult<void> sign(SignTarget target, const GenericOptions& options,
                     const SigningCredentials& credentials, const config::ClientConfig& config,
                     SigningKeyCache* keys = nullptr);

template <class Body>
KivResult<void> sign_request(HttpRequest<Body>& request, const GenericOptions& options,
                             const SigningCredentials& credentials,
                             const config::ClientConfig& config, SigningKeyCache* keys = nullptr) {
  return sign(SignTarget{.method = request.method,
                         .bucket = request.bucket,
                         .key = request.key,
                         .header = request.header,
                         .query = request.query,
                         .meta = request.meta},
              options, credentials, config, keys);
}

}  // namespace orv_kiv_sdk::auth
