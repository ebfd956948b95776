// Test helpers: the store's request and copy signatures and identity tokens,
// made here on their own so that a mistake in the emulator's copy cannot hide.
#pragma once

#include "platform/crypto/base64.h"
#include "platform/crypto/hmac.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace emulator::internal::testing {

inline std::string b64url(std::string_view text) {
  return platform::crypto::base64url_encode_nopad(text);
}

// The 30-character URL-safe Base64 of the HMAC-SHA256 of `text` under `secret`.
inline std::string signature(std::string_view secret, std::string_view text) {
  const auto mac = platform::crypto::hmac_sha256(secret, text);
  return b64url(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())).substr(0, 30);
}

inline std::string signature_header(std::int64_t expiration, std::string_view sig,
                                    std::string_view credentials) {
  std::string v = "KIV-HMAC-SHA256 expiration=" + std::to_string(expiration) +
                  ",signame=,signature=" + std::string(sig);
  if (!credentials.empty()) v += ",credentials=" + std::string(credentials);
  return v;
}

inline std::string token(std::string_view header, std::string_view payload,
                         std::string_view sig = "sig") {
  return b64url(header) + "." + b64url(payload) + "." + b64url(sig);
}

inline std::string spiffe_token(std::string_view subject, std::int64_t expiry) {
  return token(R"({"alg":"ES256"})",
               R"({"sub":")" + std::string(subject) + R"(","exp":)" + std::to_string(expiry) + "}");
}

}  // namespace emulator::internal::testing
