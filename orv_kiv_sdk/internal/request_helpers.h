// Small steps the request builders, the signer and the URL builder share:
// optional map entries, the upload id, user-metadata headers, percent-encoding
// and the bucket-name rule. Their output is signed and sent, so it is exact.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"

// Returns the error of a KivResult<void> step from the enclosing function.
#define ORV_KIV_TRY(expr)                                          \
  if (auto orv_kiv_try_result = (expr); !orv_kiv_try_result) {     \
    return std::unexpected(std::move(orv_kiv_try_result.error())); \
  }

namespace orv_kiv_sdk::internal {

// Inserts a copy of `value` under `name` unless the value is empty.
void insert_non_empty(RequestStringMap& map, std::string_view name, std::string_view value);
// Moves `value` into the map under `name` unless it is empty.
void insert_if_some(RequestStringMap& map, std::string_view name, std::string value);

// "uploadId" = the id; an empty id fails with "empty upload id" and adds nothing.
KivResult<void> set_upload_id(RequestStringMap& query, std::string_view upload_id);

// The "x-kiv-meta-" headers of a user-metadata map; none for an empty map.
// Values are always percent-encoded, key parts only unless `no_header_encoding`.
std::optional<RequestStringMap> build_meta_headers(const std::map<std::string, std::string>& meta,
                                                   bool no_header_encoding);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ and `safe` as "%XX".
std::string uri_encode(std::string_view text, std::string_view safe);

// Percent-encodes the UTF-8 bytes of every character from U+4E00 to U+9FA5.
std::string encode_cjk_chars(std::string_view text);

// The service's bucket-name rule: 3 to 63 bytes, no "-" at either end, only
// lower-case ASCII letters, digits and "-".
KivResult<void> check_bucket_name(std::string_view bucket);

// The transfer settings of a request from its input's fields: the limiter, at
// most one listener (the blocking-channel one wins) and a non-zero initial
// CRC-64; none when nothing is set.
std::optional<TransferSettings> copy_transfer_settings(
    const std::shared_ptr<RateLimiter>& rate_limiter, const TransferListener& data_listener,
    const TransferListener& async_listener, std::uint64_t initial_crc64 = 0);

}  // namespace orv_kiv_sdk::internal
