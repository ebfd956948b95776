/*
 * Signs object-store requests by adding headers to a TranslatedRequest. A CredentialSource first
 * becomes a SigningKeyPair, or nothing for unsigned use. sign_request_at then picks the headers
 * and query pairs that count, string_to_sign lays them out as lines, compute_signature turns the
 * text into a short code, and signature_header wraps it with its expiration. Copy sources take the
 * same path with their own text and header. The variants ending in _at take the time as an
 * argument, which makes results repeatable.
 */
#include "kiv_sdk/signer.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/crypto/base64.h"
#include "platform/crypto/hmac.h"
#include "platform/text/ascii.h"
#include "platform/time/format.h"

namespace kiv_sdk {

SigningCredentials signing_credentials_from_source(const CredentialSource& source, bool keyed) {
  SigningCredentials out;
  switch (source.kind) {
    case CredentialSource::Kind::AccessKey:
    case CredentialSource::Kind::StsKey:
      // Both kinds sign with the key pair alone; the security token is carried over only for the
      // SecurityToken kind below.
      out = SigningKeyPair{source.access_key, source.secret_key, {}, nullptr};
      break;
    case CredentialSource::Kind::SecurityToken:
      out = SigningKeyPair{source.access_key, source.secret_key, source.security_token, nullptr};
      break;
    case CredentialSource::Kind::AccessKeyOnly:
      // Returns before the keyed set-up, since this kind has no secret to prepare.
      return SigningKeyPair{.access_key = source.access_key, .access_key_only = true};
    case CredentialSource::Kind::None:
      return std::nullopt;
  }
  // `out` holds a pair here, because the kinds without a secret have already returned.
  if (keyed) {
    const std::string_view secret = out->secret_key;
    out->keyed_secret = std::make_shared<const platform::crypto::HmacSha256Key>(std::span(
        reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  }
  return out;
}

}  // namespace kiv_sdk

namespace kiv_sdk::signer {
namespace {

// The 32-byte code encodes to 43 Base64 characters without padding; the first 30 are kept, which
// is 180 bits.
constexpr std::size_t kSignatureLength = 30;
constexpr std::int64_t kValiditySeconds = 3600;

bool by_name(const std::pair<std::string, std::string>& a,
             const std::pair<std::string, std::string>& b) {
  return a.first < b.first;
}

// Drops the fraction of a second before adding the hour: 10.9 s after the epoch gives 3610.
std::int64_t expiration_of(platform::time::UtcTime now) {
  return std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count() +
         kValiditySeconds;
}

}  // namespace

// Keeps only the headers in SIGNED_HEADER_NAMES, matched without regard to ASCII case and returned
// with lower-case names.
Pairs canonical_headers(const StringMap& headers) {
  Pairs out;
  for (const auto& [name, value] : headers) {
    std::string lower = platform::text::to_ascii_lower(name);
    if (std::ranges::find(SIGNED_HEADER_NAMES, lower) != SIGNED_HEADER_NAMES.end()) {
      out.emplace_back(std::move(lower), value);
    }
  }
  // The map orders names by their original case, so lowering can break the order:
  // "X-Kiv-Copy-Source" comes before "x-kiv-copy-destination" in the map but must follow it here.
  // Names that become equal keep their map order.
  std::ranges::stable_sort(out, by_name);
  return out;
}

// Drops the names in UNSIGNED_QUERY_NAMES, compared with exact case. The rest are already in name
// order because they come from a map.
Pairs canonical_query(const StringMap& query) {
  Pairs out;
  for (const auto& [name, value] : query) {
    if (std::ranges::find(UNSIGNED_QUERY_NAMES, name) == UNSIGNED_QUERY_NAMES.end()) {
      out.emplace_back(name, value);
    }
  }
  return out;
}

// The message comes first here and the key first in the platform call, so the arguments change
// places.
std::array<std::uint8_t, 32> hmac_sha256(std::string_view message, std::string_view key) {
  return platform::crypto::hmac_sha256(key, message);
}

// Lays out method, path, query, headers, payload and expiration as lines, with no newline after
// the last. A GET of "/b/k" with no query, signed headers or payload, expiring at 3610, gives
// "GET\n/b/k\n\n3610".
std::string string_to_sign(std::string_view method, std::string_view path,
                           std::string_view payload, const Pairs& signed_headers,
                           Pairs query_pairs, std::int64_t expiration) {
  std::string text;
  text.reserve(1024);
  text.append(method).push_back('\n');
  text.append(path).push_back('\n');
  // Without query pairs the whole line is left out, not written blank. The pairs were taken by
  // value, so sorting them leaves the caller's list alone.
  if (!query_pairs.empty()) {
    std::ranges::stable_sort(query_pairs, by_name);
    bool first = true;
    for (const auto& [name, value] : query_pairs) {
      if (!first) text.push_back('&');
      first = false;
      text.append(name).push_back('=');
      text.append(value);
    }
    text.push_back('\n');
  }
  for (const auto& [name, value] : signed_headers) {
    text.append(platform::text::to_ascii_lower(name)).push_back(':');
    text.append(value).push_back('\n');
  }
  // An empty payload still adds its newline, which sign_request_at relies on for every request.
  text.append(payload).push_back('\n');
  text.append(std::to_string(expiration));
  return text;
}

KivResult<std::string> compute_signature(const SigningKeyPair& credentials,
                                         std::string_view method, std::string_view path,
                                         std::string_view payload, const Pairs& signed_headers,
                                         const Pairs& query_pairs, std::int64_t expiration) {
  const std::string text =
      string_to_sign(method, path, payload, signed_headers, query_pairs, expiration);
  // A prepared key takes precedence, and secret_key is then not read. Both branches sign the same
  // text.
  const auto mac = credentials.keyed_secret ? credentials.keyed_secret->sign(text)
                                            : hmac_sha256(text, credentials.secret_key);
  std::string encoded = platform::crypto::base64url_encode_nopad(mac);
  encoded.resize(kSignatureLength);
  return encoded;
}

namespace {

std::string signature_header(const SigningKeyPair& credentials, const config::ClientConfig& config,
                             std::int64_t expiration, std::string_view signature,
                             platform::time::UtcTime now) {
  // Without an access key the credentials part is omitted; the other fields keep the same order.
  if (credentials.access_key.empty()) {
    return fmt::format("KIV-HMAC-SHA256 expiration={},signame=,signature={}", expiration,
                       signature);
  }
  return fmt::format(
      "KIV-HMAC-SHA256 expiration={},signame=,signature={},credentials={}/{}/{}/kiv/sig_request",
      expiration, signature, credentials.access_key, platform::time::format_compact_date(now),
      config.region);
}

}  // namespace

KivResult<void> sign_request(const SigningCredentials& credentials, TranslatedRequest& request,
                             const config::ClientConfig& config) {
  return sign_request_at(credentials, request, config, std::chrono::system_clock::now());
}

// One `now` supplies both the expiration and the date in the credentials, so the two cannot
// disagree around midnight. Missing credentials count as success and leave the request unchanged.
KivResult<void> sign_request_at(const SigningCredentials& credentials, TranslatedRequest& request,
                                const config::ClientConfig& config, platform::time::UtcTime now) {
  if (!credentials) return {};
  if (credentials->access_key_only) {
    request.headers.insert_or_assign("X-Kiv-Access", credentials->access_key);
    return {};
  }
  if (!credentials->security_token.empty()) {
    request.headers.insert_or_assign("x-kiv-security-token", credentials->security_token);
  }
  // Range and copy headers become part of the signed text, so they must be in the request before
  // this call; changing one afterwards makes the signature stale.
  const Pairs headers = canonical_headers(request.headers);
  const Pairs query = canonical_query(request.query);
  const std::int64_t expiration = expiration_of(now);
  std::string path = "/" + request.bucket;
  // A request on the bucket itself signs "/bucket", with no trailing slash.
  if (!request.key.empty()) path += "/" + request.key;
  auto signature = compute_signature(*credentials, method_name(request.method), path, "", headers,
                                     query, expiration);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // Assigning replaces an earlier value under this name, so a request signed again carries only
  // the newest signature.
  request.headers.insert_or_assign(
      "X-Kiv-Signature", signature_header(*credentials, config, expiration, *signature, now));
  return {};
}

KivResult<void> sign_copy_source(const SigningCredentials& credentials, TranslatedRequest& request,
                                 const config::ClientConfig& config,
                                 std::string_view copy_source_path) {
  return sign_copy_source_at(credentials, request, config, copy_source_path,
                             std::chrono::system_clock::now());
}

KivResult<void> sign_copy_source_at(const SigningCredentials& credentials,
                                    TranslatedRequest& request, const config::ClientConfig& config,
                                    std::string_view copy_source_path,
                                    platform::time::UtcTime now) {
  // Both cases return success without adding a header, so callers need not check the kind of
  // credentials first.
  if (!credentials || credentials->access_key_only) return {};
  const std::int64_t expiration = expiration_of(now);
  // Uses the request's own method but the copy source's path, with no headers or query. The path
  // is signed exactly as passed, so the caller must supply its leading slash if one is wanted.
  auto signature = compute_signature(*credentials, method_name(request.method), copy_source_path,
                                     "", {}, {}, expiration);
  if (!signature) return std::unexpected(std::move(signature.error()));
  request.headers.insert_or_assign(
      "X-Kiv-Copy-Signature", signature_header(*credentials, config, expiration, *signature, now));
  return {};
}

}  // namespace kiv_sdk::signer
