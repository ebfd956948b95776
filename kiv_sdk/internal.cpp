/*
 * Backs the request path with small checks and conversions that report bad input as a KivResult
 * error or fall back to a default. Encoding, header reading, number parsing and the bucket rule
 * are delegated to the public SDK's internal helpers, so both SDKs share those rules. What is
 * added here is the order of the checks, the query names and the defaults. No state is kept
 * between calls; the query setters change the map the caller passes in.
 */
#include "kiv_sdk/internal.h"

#include <algorithm>

#include "orv_kiv_sdk/internal/request_helpers.h"
#include "platform/crc/crc64.h"
#include "platform/text/trim.h"

namespace kiv_sdk::internal {
namespace oi = orv_kiv_sdk::internal;

std::string uri_encode(std::string_view text, std::string_view keep) {
  return oi::uri_encode(text, keep);
}

namespace {
bool has_control_byte(std::string_view text) {
  return std::ranges::any_of(text, [](char ch) {
    // The cast matters where char is signed: 0x80 would be negative there and count as below 0x20,
    // though bytes from 0x80 up are to be accepted.
    const auto b = static_cast<unsigned char>(ch);
    return (b < 0x20 && b != 0x09) || b == 0x7F;
  });
}
}  // namespace

KivResult<IdentityHeaders> identity_headers(std::string token, std::string service_name) {
  if (has_control_byte(token)) return orv_kiv_sdk::fail("invalid JOR token header value");
  if (has_control_byte(service_name)) {
    return orv_kiv_sdk::fail("invalid user service name header value");
  }
  return IdentityHeaders{std::move(token), std::move(service_name)};
}

std::uint64_t crc64_combine(std::uint64_t crc_a, std::uint64_t crc_b, std::uint64_t len_b) {
  return platform::crc::crc64_combine(crc_a, crc_b, len_b);
}

std::string header_text(std::string_view value) { return oi::header_value_to_string(value); }

KivResult<std::optional<platform::time::UtcTime>> parse_date_time(std::string_view text) {
  return oi::parse_rfc3339_date(text);
}

KivResult<void> check_bucket_name(std::string_view bucket) { return oi::check_bucket_name(bucket); }

KivResult<void> set_upload_id(StringMap& query, std::string_view upload_id, bool camel_id) {
  // Checked before the map is touched, so a refused id leaves the query as it was.
  if (upload_id.empty()) return orv_kiv_sdk::fail("empty upload id");
  query.insert_or_assign(camel_id ? "uploadId" : "uploadID", std::string(upload_id));
  return {};
}

void insert_non_empty(StringMap& map, std::string_view name, std::string_view value) {
  if (!value.empty()) map.insert_or_assign(std::string(name), std::string(value));
}

KivResult<std::uint64_t> header_value_u64(std::optional<std::string_view> value,
                                          std::uint64_t default_value) {
  const std::string_view text = oi::visible_or_empty(value);
  if (text.empty()) return default_value;
  if (auto parsed = oi::parse_decimal_u64(text)) return *parsed;
  return std::unexpected(oi::parse_value_error(text));
}

KivResult<std::int64_t> header_value_i64(std::optional<std::string_view> value,
                                         std::int64_t default_value) {
  const std::string_view text = oi::visible_or_empty(value);
  if (text.empty()) return default_value;
  if (auto parsed = oi::parse_decimal_i64(text)) return *parsed;
  return std::unexpected(oi::parse_value_error(text));
}

KivResult<std::int64_t> part_number_param(const StringMap& query) {
  const auto it = query.find("partNumber");
  if (it == query.end()) return 1;
  const auto value = oi::parse_decimal_i64(it->second);
  if (!value) return std::unexpected(oi::parse_value_error(it->second));
  return *value;
}

KivResult<void> set_part_params(StringMap& query, std::string_view upload_id,
                                std::int64_t part_number, bool camel_id) {
  // The upload id goes in first, so a negative part number fails with the id already in the query;
  // a caller that sees an error should drop the map.
  if (auto r = set_upload_id(query, upload_id, camel_id); !r) return r;
  if (part_number < 0) return orv_kiv_sdk::fail("invalid part number");
  query.insert_or_assign("partNumber", std::to_string(part_number));
  return {};
}

std::string copy_source_header(std::string_view bucket, std::string_view key,
                               std::string_view version_id) {
  std::string source = "/" + std::string(bucket) + "/" + uri_encode(key, "/");
  // The version id joins after the key's own encoding and so is encoded once, the key twice.
  // Bucket "b", key "a b" and version "v" give "/b/a%20b?versionId=v", then
  // "%2Fb%2Fa%2520b%3FversionId%3Dv".
  if (!version_id.empty()) source += "?versionId=" + std::string(version_id);
  return uri_encode(source, "");
}

KivResult<std::string_view> describe(std::string_view operation, std::string_view bucket,
                                     std::optional<std::string_view> key) {
  if (key && key->empty()) return orv_kiv_sdk::fail("invalid object name");
  if (auto r = check_bucket_name(platform::text::trim_whitespace(bucket)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // This is the caller's own view, so it stays valid only as long as the text passed in as the
  // operation.
  return operation;
}

}  // namespace kiv_sdk::internal
