// The signing algorithm's steps computed with OpenSSL directly, independent of
// the signer, and the client configuration the signing tests share.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

#include "orv_kiv_sdk/config.h"

namespace orv_kiv_sdk::test_support {

// Returns the digest as raw bytes, not hex, so that one result can serve as the key of the next
// call. Both lengths are passed explicitly because a digest may contain zero bytes.
inline std::string raw_hmac(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length);
  return std::string(reinterpret_cast<const char*>(out), length);
}

inline std::string hex(std::string_view bytes) {
  // The loop variable is unsigned so that bytes from 0x80 up shift to an index of 0 to 15; 0xC3
  // gives "c3".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

inline std::string sha256_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(out), length));
}

// The signature for this canonical request at `time` ("20240102T030405Z") in
// region cn-beijing.
inline std::string expected_signature(std::string_view secret, std::string_view time,
                                      std::string_view canonical) {
  // The first eight characters are the day, "20240102" for the time above.
  const std::string date(time.substr(0, 8));
  const std::string scope = date + "/cn-beijing/kiv/request";
  const std::string to_sign =
      "KIV4-HMAC-SHA256\n" + std::string(time) + "\n" + scope + "\n" + sha256_hex(canonical);
  // Read from the inside out: the secret keys the date, and each digest keys the next scope part.
  // The order must follow the scope string.
  const std::string key =
      raw_hmac(raw_hmac(raw_hmac(raw_hmac(secret, date), "cn-beijing"), "kiv"), "request");
  return hex(raw_hmac(key, to_sign));
}

// The region has to equal the one written into expected_signature, or signatures made with this
// configuration cannot match it.
inline config::ClientConfig test_config() {
  config::ClientConfig config;
  config.region = "cn-beijing";
  config.scheme = "https://";
  config.domain = "kiv.example.com";
  return config;
}

}  // namespace orv_kiv_sdk::test_support
