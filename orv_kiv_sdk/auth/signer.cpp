/*
 * Turns a request into its signed form by building a canonical text from method, key, query and
 * headers, hashing it into a string to sign, and keying that with an HMAC key derived from date,
 * region and secret. sign() drives the whole path and writes its results straight into the
 * request's header and query maps. Order matters there: headers and query parameters must be
 * complete before the canonical text is built, and the masked log copy must be made before the
 * query is encoded in place. The functions outside the anonymous namespace expose the same steps
 * one by one.
 */
#include "orv_kiv_sdk/auth/signer.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "orv_kiv_sdk/internal.h"
#include "orv_kiv_sdk/internal/request_helpers.h"
#include "orv_kiv_sdk/object/tables.h"
#include "platform/crypto/hex.h"
#include "platform/crypto/sha256.h"
#include "platform/log/log.h"
#include "platform/text/ascii.h"
#include "platform/text/trim.h"
#include "platform/time/clock.h"
#include "platform/time/format.h"

namespace orv_kiv_sdk::auth {
namespace {

constexpr std::string_view kLogTarget = "orv_kiv_sdk::auth";
constexpr std::string_view kMasked = "******";

// Header and query names whose values are secrets; the logged canonical
// request shows them masked.
constexpr std::array<std::string_view, 3> kSecretHeaders = {
    "x-kiv-security-token",
    "x-kiv-server-side-encryption-customer-key",
    "x-kiv-copy-source-server-side-encryption-customer-key",
};
constexpr std::array<std::string_view, 2> kSecretQueryNames = {"x-kiv-security-token",
                                                               "x-kiv-signature"};

// Expects a name already in lower case, because the comparisons are exact.
bool is_selected(std::string_view lower_name, bool select_all) {
  return select_all || lower_name == "host" || lower_name == "content-type" ||
         lower_name.starts_with("x-kiv-");
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Both maps are read under lower-cased names, with the original spelling left alone in the maps.
// The values are views into those maps, so nothing may change them until the text is built.
CanonicalHeaders build_canonical_headers(const RequestStringMap& header,
                                         const RequestStringMap* second, bool select_all,
                                         bool mask_secrets) {
  std::unordered_map<std::string, std::string_view> values;
  std::vector<std::string> names;
  names.reserve(header.size() + (second ? second->size() : 0));
  const auto record = [&](const RequestStringMap& map) {
    for (const auto& [name, value] : map) {
      std::string lower = platform::text::to_ascii_lower(name);
      // A later record overwrites the value but still adds its name. A name present in both maps
      // therefore gives two lines with the same value: "host" in each yields "host:h" twice and
      // "host;host" in the signed names.
      values.insert_or_assign(lower, value);
      names.push_back(std::move(lower));
    }
  };
  if (second) record(*second);
  record(header);
  std::stable_sort(names.begin(), names.end());

  CanonicalHeaders out;
  for (const auto& name : names) {
    if (!is_selected(name, select_all)) continue;
    const std::string_view value = platform::text::trim_whitespace(values.at(name));
    const bool masked = mask_secrets && contains(kSecretHeaders, name);
    out.text.append(name).append(":").append(masked ? kMasked : value).push_back('\n');
    out.signed_headers.append(name).push_back(';');
    // Taken from the real value, so masking does not touch it.
    if (name == "x-kiv-content-sha256") out.payload_hash = std::string(value);
  }
  // Each name was followed by ";", so the last one is dropped; with no selected header there is
  // nothing to drop.
  if (!out.signed_headers.empty()) out.signed_headers.pop_back();
  return out;
}

// The canonical query: names and values encoded, sorted by name. Each value
// in the map is replaced by its encoded form; secret values are written masked
// when asked.
void append_canonical_query(std::string& text, RequestStringMap& query, bool mask_secrets) {
  bool first = true;
  // The loop does no sorting of its own; the order by name comes from the iteration order of the
  // map.
  for (auto& [name, value] : query) {
    if (!first) text.push_back('&');
    first = false;
    text.append(internal::uri_encode(name, "")).push_back('=');
    // An empty value keeps its equals sign, so "uploads" is written as "uploads=".
    if (value.empty()) continue;
    // The encoded text goes back into the map, so "1/2" becomes "1%2F2" there. A second pass over
    // the same map would take that encoded text as its input, hence one real pass per request.
    value = internal::uri_encode(value, "");
    const bool masked =
        mask_secrets && contains(kSecretQueryNames, platform::text::to_ascii_lower(name));
    text.append(masked ? kMasked : std::string_view(value));
  }
}

std::string build_canonical_request(std::string_view method, std::optional<RequestStringMap>& query,
                                    std::string_view key, std::string_view canonical_header_text,
                                    std::string_view signed_headers, std::string_view payload_hash,
                                    bool mask_secrets) {
  std::string text;
  text.append(method).push_back('\n');
  // Slashes in the key stay as they are, and an empty key gives the path "/".
  text.append("/").append(internal::uri_encode(key, "/")).push_back('\n');
  // Without a query the line stays empty, but its newline below is still written.
  if (query) append_canonical_query(text, *query, mask_secrets);
  text.push_back('\n');
  // The header text already ends in a newline, so this one makes the blank line between headers
  // and signed names.
  text.append(canonical_header_text).push_back('\n');
  text.append(signed_headers).push_back('\n');
  text.append(payload_hash);
  return text;
}

// The canonical request as the DEBUG log shows it: the values of secret
// headers and query parameters masked. Works on a copy of the query.
std::string masked_canonical_request(std::string_view method, std::optional<RequestStringMap> query,
                                     std::string_view key, const RequestStringMap& header,
                                     const std::optional<RequestStringMap>& meta,
                                     std::string_view payload_hash) {
  const CanonicalHeaders headers =
      build_canonical_headers(header, meta ? &*meta : nullptr, false, /*mask_secrets=*/true);
  return build_canonical_request(method, query, key, headers.text, headers.signed_headers,
                                 payload_hash, /*mask_secrets=*/true);
}

platform::crypto::Sha256Digest signature_digest(std::string_view string_to_sign,
                                                std::string_view date, std::string_view region,
                                                std::string_view secret_key,
                                                SigningKeyCache* keys) {
  // With a cache the key derivation is left to it; without one the key is derived anew on each
  // call. Both ways must give the same digest.
  if (keys != nullptr) return keys->sign(date, region, secret_key, string_to_sign);
  return internal::hmac_sha256_key32(string_to_sign, derive_signing_key(date, region, secret_key));
}

}  // namespace

CredentialScope credential_scope(std::string_view region, std::optional<UtcTime> time) {
  CredentialScope out;
  out.request_time = platform::time::format_compact(time.value_or(platform::time::now_utc()));
  out.date = out.request_time.substr(0, 8);
  // The 13 is the first slash plus the 12 characters of "/kiv/request".
  out.scope.reserve(out.date.size() + region.size() + 13);
  out.scope.append(out.date).append("/").append(region).append("/kiv/request");
  return out;
}

CanonicalHeaders canonical_headers(const RequestStringMap& header, const RequestStringMap* second,
                                   bool select_all) {
  return build_canonical_headers(header, second, select_all, /*mask_secrets=*/false);
}

std::string canonical_request(std::string_view method, std::optional<RequestStringMap>& query,
                              std::string_view key, std::string_view canonical_header_text,
                              std::string_view signed_headers, std::string_view payload_hash) {
  return build_canonical_request(method, query, key, canonical_header_text, signed_headers,
                                 payload_hash, /*mask_secrets=*/false);
}

std::string string_to_sign(std::string_view request_time, std::string_view scope,
                           std::string_view canonical_request) {
  std::string text;
  // Three newlines and the 64 hexadecimal characters of a SHA-256.
  text.reserve(kAlgorithm.size() + request_time.size() + scope.size() + 3 + 64);
  text.append(kAlgorithm).push_back('\n');
  text.append(request_time).push_back('\n');
  text.append(scope).push_back('\n');
  platform::crypto::append_hex_lower(text, platform::crypto::sha256(canonical_request));
  return text;
}

std::string calc_signature(std::string_view string_to_sign, std::string_view date,
                           std::string_view region, std::string_view secret_key,
                           SigningKeyCache* keys) {
  return platform::crypto::hex_lower(
      signature_digest(string_to_sign, date, region, secret_key, keys));
}

// The target is passed by value but holds references, so the changes land in the caller's request.
// The bucket check comes before the first write, which leaves the headers untouched when it fails.
KivResult<void> sign(SignTarget target, const GenericOptions& options,
                     const SigningCredentials& credentials, const config::ClientConfig& config,
                     SigningKeyCache* keys) {
  // A bucket that goes into the host name must keep to the bucket-name rule
  // whatever the describe step decided, so it can never change the host.
  const bool bucket_in_host =
      options.request_host.empty() && !target.bucket.empty() && !config.is_custom_domain;
  if (bucket_in_host) ORV_KIV_TRY(internal::check_bucket_name(target.bucket));

  // One missing key is enough to make the request anonymous, and then the token is left out as
  // well. The token goes in before the headers are collected, so that it is signed too.
  const bool anonymous = credentials.access_key.empty() || credentials.secret_key.empty();
  if (!anonymous && !credentials.security_token.empty()) {
    target.header.insert_or_assign("x-kiv-security-token", std::string(credentials.security_token));
  }
  // Read once, so that the date header, the string to sign and the credential all carry the same
  // time, even around midnight.
  const CredentialScope scope = credential_scope(config.region, options.request_date);

  if (!options.request_host.empty()) {
    target.header.insert_or_assign("Host", options.request_host);
  } else {
    target.header.insert_or_assign("Host", config::host_for_bucket(config, target.bucket));
  }
  target.header.insert_or_assign("x-kiv-date", scope.request_time);

  if (options.request_header) {
    for (const auto& [name, value] : *options.request_header) {
      // The request's own header wins under the same spelling. Reserved names are looked up in
      // lower case, so "HOST" is dropped although the map holds "Host".
      if (target.header.contains(name)) continue;
      if (object::RESERVED_HEADERS.contains(platform::text::to_ascii_lower(name))) continue;
      target.header.emplace(name, value);
    }
  }
  if (options.request_query) {
    for (const auto& [name, value] : *options.request_query) {
      // Created on the first extra parameter, so an empty extra map leaves a request without a
      // query as it was. A parameter the request already has keeps its value.
      if (!target.query) target.query.emplace();
      target.query->try_emplace(name, value);
    }
  }

  const std::string_view method = method_text(target.method);
  const bool debug = platform::log::enabled(platform::log::Level::Debug, kLogTarget);
  // Must stay ahead of the real canonical request, which encodes the query in place; a later copy
  // would be encoded twice.
  if (debug) {
    platform::log::debug(kLogTarget, "canonical_request: {}",
                         masked_canonical_request(method, target.query, target.key, target.header,
                                                  target.meta, kEmptyBodyHash));
  }
  const CanonicalHeaders headers =
      canonical_headers(target.header, target.meta ? &*target.meta : nullptr, false);
  // Built for anonymous requests as well, because this call is what encodes the query values that
  // are sent.
  const std::string canonical = canonical_request(method, target.query, target.key, headers.text,
                                                  headers.signed_headers, kEmptyBodyHash);
  if (anonymous) return {};

  const std::string to_sign = string_to_sign(scope.request_time, scope.scope, canonical);
  // Holds just the hash of the canonical request, so no header or query value shows here.
  if (debug) platform::log::debug(kLogTarget, "string_to_sign: {}", to_sign);
  const platform::crypto::Sha256Digest signature =
      signature_digest(to_sign, scope.date, config.region, credentials.secret_key, keys);
  std::string authorization;
  // The 41 covers the fixed pieces: 12 for " Credential=", 1 for the slash, 16 for ",
  // SignedHeaders=" and 12 for ", Signature=". The signature takes two characters per octet.
  authorization.reserve(kAlgorithm.size() + credentials.access_key.size() + scope.scope.size() +
                        headers.signed_headers.size() + 2 * signature.size() + 41);
  authorization.append(kAlgorithm)
      .append(" Credential=")
      .append(credentials.access_key)
      .append("/")
      .append(scope.scope)
      .append(", SignedHeaders=")
      .append(headers.signed_headers)
      .append(", Signature=");
  platform::crypto::append_hex_lower(authorization, signature);
  target.header.insert_or_assign("Authorization", std::move(authorization));
  return {};
}

}  // namespace orv_kiv_sdk::auth
