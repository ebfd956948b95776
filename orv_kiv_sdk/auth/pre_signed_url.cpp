/*
 * Builds the bare URL, signs the method, key, headers and query, then appends the query with its
 * signature. One query map serves both the canonical request and the final text, so the signed and
 * the sent parameters agree. The order matters: Host is set before the headers are made canonical,
 * the other parameters before the canonical request, and the signature last.
 */
#include "orv_kiv_sdk/auth/pre_signed_url.h"

#include "orv_kiv_sdk/internal/request_helpers.h"
#include "platform/text/trim.h"
#include "platform/time/clock.h"

namespace orv_kiv_sdk::auth {

KivResult<PreSignedUrlOutput> pre_signed_url(const config::ClientConfig& config,
                                             const SigningCredentials& credentials,
                                             const PreSignedUrlInput& input) {
  const std::string_view bucket = platform::text::trim_whitespace(input.bucket);
  const bool custom_domain = input.is_custom_domain.value_or(config.is_custom_domain);
  // A custom domain leaves the bucket out of the host, so its name is checked only when it becomes
  // part of one.
  if (!custom_domain) ORV_KIV_TRY(internal::check_bucket_name(bucket));

  // Both stay empty without an alternative endpoint, and the configured one then applies.
  std::string scheme;
  std::string domain;
  if (!input.alternative_endpoint.empty()) {
    auto endpoint = config::parse_endpoint(input.alternative_endpoint);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    scheme = std::move(endpoint->scheme);
    domain = std::move(endpoint->domain);
  }

  PreSignedUrlOutput out;
  out.signed_url = config::build_url(config, bucket, input.key, scheme, domain, custom_domain);
  if (credentials.access_key.empty() || credentials.secret_key.empty()) return out;

  // A single clock reading gives both the scope's date and the request time, so they cannot
  // disagree around midnight.
  const CredentialScope scope = credential_scope(config.region, platform::time::now_utc());

  RequestStringMap header(input.header.begin(), input.header.end());
  header.insert_or_assign("Host", config::build_host(config, bucket, domain, custom_domain));
  const CanonicalHeaders headers = canonical_headers(header, nullptr, input.sign_all_headers);
  const std::string_view payload_hash =
      headers.payload_hash.empty() ? kUnsignedPayload : std::string_view(headers.payload_hash);

  const std::int64_t expires = input.expires < 1 ? kDefaultPreSignedExpires : input.expires;
  std::optional<RequestStringMap> query(std::in_place, input.query.begin(), input.query.end());
  // Assignment replaces parameters of the same name from the input, so a caller cannot override
  // the signing values.
  query->insert_or_assign("X-Kiv-Algorithm", std::string(kAlgorithm));
  query->insert_or_assign("X-Kiv-Credential",
                          std::string(credentials.access_key) + "/" + scope.scope);
  query->insert_or_assign("X-Kiv-Date", scope.request_time);
  query->insert_or_assign("X-Kiv-Expires", std::to_string(expires));
  query->insert_or_assign("X-Kiv-SignedHeaders", headers.signed_headers);
  if (!credentials.security_token.empty()) {
    query->insert_or_assign("X-Kiv-Security-Token", std::string(credentials.security_token));
  }

  const std::string canonical =
      canonical_request(method_text(input.http_method), query, input.key, headers.text,
                        headers.signed_headers, payload_hash);
  const std::string to_sign = string_to_sign(scope.request_time, scope.scope, canonical);
  // Added only after the canonical request is built, since a signature cannot cover itself.
  query->insert_or_assign("X-Kiv-Signature", calc_signature(to_sign, scope.date, config.region,
                                                            credentials.secret_key));

  out.signed_url.push_back('?');
  bool first = true;
  for (const auto& [name, value] : *query) {
    if (!first) out.signed_url.push_back('&');
    first = false;
    // Values go out as they stand because canonical_request has already encoded them in the map;
    // encoding again would turn %2F into %252F.
    out.signed_url.append(internal::uri_encode(name, "")).append("=").append(value);
  }
  out.signed_header = std::move(header);
  return out;
}

}  // namespace orv_kiv_sdk::auth
