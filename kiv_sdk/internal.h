// Small steps of the internal SDK's request path: percent-encoding, identity
// header values, header texts, service dates, CRC-64 combination, the bucket
// rule, upload-id and part parameters, numeric headers and the describe step.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/header_readers.h"
#include "platform/time/utc_time.h"

namespace kiv_sdk::internal {

using StringMap = std::map<std::string, std::string>;

// Every byte outside the unreserved set and `keep` becomes "%XX".
std::string uri_encode(std::string_view text, std::string_view keep);

// "/bucket/key[?versionId=v]" with the key encoded keeping "/", then the
// whole text encoded once more keeping nothing.
std::string copy_source_header(std::string_view bucket, std::string_view key,
                               std::string_view version_id);

struct IdentityHeaders {
  std::string token;         // "x-kiv-jortoken-with-acp"
  std::string service_name;  // "x-kiv-service-name"
};
// Refuses control bytes (tab and bytes from 0x80 up are accepted).
KivResult<IdentityHeaders> identity_headers(std::string token, std::string service_name);

std::uint64_t crc64_combine(std::uint64_t crc_a, std::uint64_t crc_b, std::uint64_t len_b);

// The value when non-empty and every byte a tab or 0x20-0x7E, else "".
std::string header_text(std::string_view value);

// RFC 3339 in UTC; "" gives none.
KivResult<std::optional<platform::time::UtcTime>> parse_date_time(std::string_view text);

// Length 3-63, no '-' at either end, only [a-z0-9-].
KivResult<void> check_bucket_name(std::string_view bucket);

// "uploadId" when `camel_id`, else "uploadID"; "empty upload id" for "".
KivResult<void> set_upload_id(StringMap& query, std::string_view upload_id, bool camel_id);
void insert_non_empty(StringMap& map, std::string_view name, std::string_view value);

// Numeric response headers: absent or unusable gives the default; any other
// text that is not a plain decimal fails with "parse value error with input {}".
// Unlike the public-cloud readers, blanks around the digits are not trimmed.
KivResult<std::uint64_t> header_value_u64(std::optional<std::string_view> value,
                                          std::uint64_t default_value);
KivResult<std::int64_t> header_value_i64(std::optional<std::string_view> value,
                                         std::int64_t default_value);

template <class Headers>
KivResult<std::uint64_t> get_header_u64(const Headers& headers, std::string_view name,
                                        std::uint64_t default_value) {
  return header_value_u64(orv_kiv_sdk::internal::first_header_value(headers, name),
                          default_value);
}
template <class Headers>
KivResult<std::int64_t> get_header_i64(const Headers& headers, std::string_view name,
                                       std::int64_t default_value) {
  return header_value_i64(orv_kiv_sdk::internal::first_header_value(headers, name),
                          default_value);
}

// The request's "partNumber" (1 when absent).
KivResult<std::int64_t> part_number_param(const StringMap& query);
// Upload id, then "partNumber"; a negative number is "invalid part number".
KivResult<void> set_part_params(StringMap& query, std::string_view upload_id,
                                std::int64_t part_number, bool camel_id);

// The describe step: an input with a key refuses an empty one ("invalid object
// name"), then the trimmed bucket must pass the bucket rule.
KivResult<std::string_view> describe(std::string_view operation, std::string_view bucket,
                                     std::optional<std::string_view> key);

}  // namespace kiv_sdk::internal
