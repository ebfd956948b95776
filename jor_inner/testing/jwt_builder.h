// Test helper: builds JWT-SVID texts (unsigned, any claims) for token tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/crypto/base64.h"

namespace jor_inner::testing {

inline std::string b64(std::string_view text) {
  return platform::crypto::base64url_encode_nopad(text);
}

// header.payload.signature from the given JSON texts.
inline std::string jwt_from_parts(std::string_view header_json, std::string_view payload_json,
                                  std::string_view signature = "sig") {
  return b64(header_json) + "." + b64(payload_json) + "." + b64(signature);
}

// A well-formed token for `sub` expiring at the given Unix second.
inline std::string jwt_expiring_at(std::int64_t exp, std::string_view sub = "spiffe://test/workload") {
  return jwt_from_parts(R"({"alg":"ES256","typ":"JWT"})",
                        fmt::format(R"({{"sub":"{}","exp":{},"aud":["jor"]}})", sub, exp));
}

inline std::string jwt_expiring_in(std::chrono::seconds from_now) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return jwt_expiring_at(now + from_now.count());
}

}  // namespace jor_inner::testing
