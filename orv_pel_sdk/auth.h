// Request signatures of the file-space service made from an access key pair:
// pure functions from the request's parts to its "authorization" value.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv_pel_sdk::auth {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct CanonicalRequest {
  std::string timestamp;
  std::string date;  // first 8 characters of timestamp
  std::string canonical_request;
  std::string signed_headers;
};

std::string sign_request(std::string_view method, std::string_view url, std::string_view path,
                         std::string_view timestamp, const HeaderList& headers,
                         std::string_view payload_hash, std::string_view access_key,
                         std::string_view secret_key, std::string_view region,
                         std::string_view service);

CanonicalRequest canonical_request(std::string_view method, std::string_view url,
                                   std::string_view path, std::string_view timestamp,
                                   const HeaderList& headers, std::string_view payload_hash);

std::string string_to_sign(std::string_view timestamp, std::string_view date, std::string_view region,
                           std::string_view service, std::string_view canonical_request);

std::array<std::uint8_t, 32> derive_signing_key(std::string_view secret_key, std::string_view date,
                                                std::string_view region, std::string_view service);

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);

std::string sha256_hex(std::string_view data);

// Unreserved bytes (and "/" unless encode_slash) are kept, the rest "%XX".
std::string uri_encode(std::string_view text, bool encode_slash);

// "%XX" decoded, "+" to a space, a stray "%" kept; invalid UTF-8 replaced.
std::string query_decode(std::string_view text);

// Current UTC time as "%Y%m%dT%H%M%SZ".
std::string x_date_now();

}  // namespace orv_pel_sdk::auth
