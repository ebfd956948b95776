// How the internal object store authenticates a request: the "X-Kiv-Signature"
// and "X-Kiv-Copy-Signature" forms checked against an access-key table, the
// unsigned access-key form, and identity tokens (shape, subject and expiry of
// the JWT; its signature is the issuer's business).
#pragma once

#include "emulator/target.h"
#include "platform/http/headers.h"
#include "platform/time/utc_time.h"

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emulator::internal {

using emulator::QueryPairs;

struct KeyPair {
  std::string secret_key;
  std::string security_token;  // empty: requests carry none
};

// Access keys by name; QueryAKSK adds pairs while requests are checked.
class KeyTable {
 public:
  void put(const std::string& access_key, KeyPair pair);
  std::optional<KeyPair> find(std::string_view access_key) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, KeyPair, std::less<>> keys_;
};

// "KIV-HMAC-SHA256 expiration=E,signame=,signature=S[,credentials=AK/date/region/kiv/sig_request]"
struct SignatureHeader {
  std::int64_t expiration = 0;
  std::string signame;
  std::string signature;
  std::string access_key;  // empty without a credentials part
  std::string date;
  std::string region;
};
std::expected<SignatureHeader, std::string> parse_signature_header(std::string_view value);

// The text a request signature covers: method, path ("/bucket/key" as
// decoded), the signed query pairs sorted by name, the signed headers sorted
// by name, an empty payload line and the expiration.
std::string request_string_to_sign(std::string_view method, std::string_view bucket,
                                   std::string_view key, const QueryPairs& query,
                                   const platform::http::Headers& headers,
                                   std::int64_t expiration);
// The copy-source signature covers the method, the "x-kiv-copy-source" text
// exactly as sent, an empty payload line and the expiration.
std::string copy_string_to_sign(std::string_view method, std::string_view copy_source,
                                std::int64_t expiration);
// HMAC-SHA256 keyed with the secret, URL-safe Base64 without padding, 30 characters.
std::string signature_of(std::string_view secret_key, std::string_view string_to_sign);

struct TokenClaims {
  std::string subject;
  std::int64_t expiry = 0;  // Unix seconds
};
// The JWT's shape (three base64url parts, a header object with a string
// "alg"), its "sub" (a SPIFFE identifier) and "exp"; an error text otherwise.
std::expected<TokenClaims, std::string> read_identity_token(std::string_view token);

struct AuthPolicy {
  std::string region;
  bool allow_anonymous = false;
  std::set<std::string, std::less<>> token_subjects;  // empty: any SPIFFE subject
};

struct RequestView {
  std::string_view method;
  std::string_view bucket;
  std::string_view key;
  const QueryPairs* query = nullptr;
  const platform::http::Headers* headers = nullptr;
  platform::time::UtcTime now;
};

enum class AuthKind { Signed, AccessKeyOnly, IdentityToken, Anonymous };

struct AuthOk {
  AuthKind kind = AuthKind::Anonymous;
  std::string access_key;
  std::string subject;  // of an identity token
};

struct AuthFailure {
  unsigned status = 403;
  std::string code;
  std::string message;
  std::string ec;
};

std::expected<AuthOk, AuthFailure> authenticate(const RequestView& request, const KeyTable& keys,
                                                const AuthPolicy& policy);

}  // namespace emulator::internal
