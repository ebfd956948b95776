// Base64 of RFC 4648: the standard alphabet with padding (Content-MD5, keys)
// and the URL-safe alphabet without padding (tokens).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);
// Strict: standard alphabet, padded to a multiple of 4, no white space, unused
// trailing bits zero. Anything else gives nothing.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

std::string base64url_encode_nopad(std::span<const std::uint8_t> data);
std::string base64url_encode_nopad(std::string_view data);
// Strict: URL-safe alphabet, no padding, unused trailing bits zero.
std::optional<std::vector<std::uint8_t>> base64url_decode_nopad(std::string_view text);

}  // namespace platform::crypto
