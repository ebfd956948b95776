/*
 * Turns response texts into typed values and settles what a bad text means in each case. A header
 * number that is present but malformed is an error, an unknown enumeration name gives none, and a
 * malformed checksum falls back to 0 or none.
 */
#include "orv_kiv_sdk/internal/response_values.h"

#include <limits>

#include "orv_kiv_sdk/internal/header_readers.h"

namespace orv_kiv_sdk::internal {

KivError parse_json_error(std::string reader_message) {
  return KivError::client_error_with_cause("parse json error", KivErrorCauseKind::JsonError,
                                           std::move(reader_message));
}

KivResult<std::int64_t> get_map_value_i64(const RequestStringMap& map, std::string_view name,
                                          std::int64_t default_value) {
  const auto it = map.find(std::string(name));
  if (it == map.end()) return default_value;
  // The error carries the stored text, so a malformed entry is never replaced by the default.
  if (auto value = parse_decimal_i64(it->second)) return *value;
  return std::unexpected(parse_value_error(it->second));
}

std::optional<StorageClass> parse_storage_class(std::string_view text) {
  return storage_class_from_text(text);
}

std::optional<RestoreTier> parse_restore_tier(std::string_view text) {
  if (text == "Standard") return RestoreTier::Standard;
  if (text == "Expedited") return RestoreTier::Expedited;
  if (text == "Bulk") return RestoreTier::Bulk;
  return std::nullopt;
}

// A refused text and a real "0" give the same result, so callers cannot tell them apart.
std::uint64_t crc64_from_text(std::string_view text) { return parse_decimal_u64(text).value_or(0); }

std::optional<std::uint32_t> crc32c_from_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto value = parse_decimal_u64(*text);
  // The range is checked before narrowing; otherwise 4294967296 would wrap to a valid-looking 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace orv_kiv_sdk::internal
