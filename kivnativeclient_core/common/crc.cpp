/*
 * Finds a CRC-32C among response headers and turns its text into a number, keeping three outcomes
 * apart: a value, none for an absent or blank header, and a client error for conflicting or
 * malformed text. The header lookup ends in the value parser, so both entry points accept the same
 * format. CRC-64 combination is passed on to the platform library.
 */
#include "kivnativeclient_core/common/crc.h"

#include "platform/crc/crc64.h"
#include "platform/text/ascii.h"
#include "platform/text/trim.h"

#include <fmt/format.h>

#include <charconv>

namespace kivnativeclient_core::common {

std::uint64_t crc64_combine(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2) {
  return platform::crc::crc64_combine(crc1, crc2, len2);
}

KivResult<std::optional<std::uint32_t>> get_crc32c_header(const orv_kiv_sdk::HeaderMap& headers,
                                                          std::string_view name) {
  const std::string* first = nullptr;
  for (const auto& [key, value] : headers) {
    if (!platform::text::eq_ignore_ascii_case(key, name)) continue;
    if (first == nullptr) {
      first = &value;
    } else if (platform::text::trim_whitespace(*first) != platform::text::trim_whitespace(value)) {
      return std::unexpected(
          KivError::client_error(fmt::format("conflicting values for CRC32C header {}", name)));
    }
  }
  if (first == nullptr) return parse_crc32c_value(std::nullopt, name);
  return parse_crc32c_value(*first, name);
}

KivResult<std::optional<std::uint32_t>> parse_crc32c_value(std::optional<std::string_view> value,
                                                           std::string_view name) {
  if (!value) return std::nullopt;
  const std::string_view text = platform::text::trim_whitespace(*value);
  if (text.empty()) return std::nullopt;
  std::uint32_t parsed = 0;
  const bool digits_only = text.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Covers overflow as well: "4294967296" is all digits but one past the 32-bit range, so
  // from_chars reports an error.
  if (!digits_only || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(
        KivError::client_error(fmt::format("parse {} with input {} as CRC32C failed", name, text)));
  }
  return parsed;
}

}  // namespace kivnativeclient_core::common
