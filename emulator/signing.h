// Verification of "KIV4-HMAC-SHA256" signatures, in the Authorization header
// form and the pre-signed query form, against a table of access keys.
#pragma once

#include "emulator/target.h"
#include "platform/http/headers.h"
#include "platform/time/utc_time.h"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace emulator {

struct AccessKey {
  std::string secret_key;
  std::string security_token;  // empty: requests carry none
};
using AccessKeyTable = std::map<std::string, AccessKey, std::less<>>;

struct SignatureInput {
  std::string_view method;
  const Target* target = nullptr;
  const platform::http::Headers* headers = nullptr;
  platform::time::UtcTime now;
  // 0: the signing time is not compared with the clock (header form).
  std::int64_t max_skew_seconds = 0;
};

struct AuthOk {
  bool anonymous = false;
  std::string access_key;
};

struct AuthFailure {
  unsigned status = 403;
  std::string code;
  std::string message;
  std::string ec;
  // Diagnostics the client may print; the security token is masked in them.
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature_provided;
};

// A request with neither an Authorization header nor "X-Kiv-Signature" is
// anonymous; whether that is allowed is the caller's decision.
std::expected<AuthOk, AuthFailure> verify_signature(const SignatureInput& input,
                                                    const AccessKeyTable& keys);

// The building blocks, shared with the tests' signing helper.
std::string canonical_query(const QueryPairs& pairs, std::string_view skip_name = {});
std::string canonical_path(std::string_view key);
std::string signing_key_signature(std::string_view secret, std::string_view date,
                                  std::string_view region, std::string_view string_to_sign);

}  // namespace emulator
