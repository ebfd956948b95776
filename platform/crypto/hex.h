// Hexadecimal text of byte strings (digests, signatures).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

// Two lower-case digits per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> data);
std::string hex_lower(std::string_view data);
// The same digits appended to `out`, which saves a string where text is built.
void append_hex_lower(std::string& out, std::span<const std::uint8_t> data);

// Digits of either case, an even count; anything else gives nothing.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace platform::crypto
