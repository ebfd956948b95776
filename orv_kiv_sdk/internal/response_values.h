// Typed values read from responses: JSON bodies into the service's records,
// numbers from a copied header map, and the storage-class and restore-tier
// enumerations from their header texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "orv_kiv_sdk/constant.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "orv_kiv_sdk/records/error_response.h"
#include "platform/json/error.h"

namespace orv_kiv_sdk {

// Restore speeds, in the service's order.
enum class RestoreTier : std::uint8_t { Standard = 0, Expedited = 1, Bulk = 2 };

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::internal {

// "parse json error" with the reader's description as the JsonError cause.
KivError parse_json_error(std::string reader_message);

template <class T>
KivResult<T> from_json_result(platform::json::Result<T> record) {
  if (!record) return std::unexpected(parse_json_error(record.error().to_string()));
  return std::move(*record);
}

// The service record read from a whole JSON body; no partial record.
template <class T>
KivResult<T> parse_json(std::string_view body) {
  if constexpr (std::is_same_v<T, ErrorResponse>) {
    return from_json_result(error_response_from_json(body));
  } else {
    return from_json_result(T::from_json(body));
  }
}

// The default when the map is empty or lacks the exact name; the stored text
// otherwise, untrimmed (an empty text fails too).
KivResult<std::int64_t> get_map_value_i64(const RequestStringMap& map, std::string_view name,
                                          std::int64_t default_value);

// Exact, case-sensitive names; anything else gives none.
std::optional<StorageClass> parse_storage_class(std::string_view text);
std::optional<RestoreTier> parse_restore_tier(std::string_view text);

// A listed entry's CRC-64 text: 0 unless it is an optional "+" and digits
// within 64 bits.
std::uint64_t crc64_from_text(std::string_view text);
// A listed entry's CRC-32C text: none unless present and valid within 32 bits.
std::optional<std::uint32_t> crc32c_from_text(const std::optional<std::string>& text);

}  // namespace orv_kiv_sdk::internal
