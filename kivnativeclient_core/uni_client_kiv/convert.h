// The conversions every public-cloud adapter method shares: request
// information, encryption choices, write options, object metadata, the rate
// limiter of this backend's kind and the CRC-32C response header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivnativeclient_core/options.h"
#include "kivnativeclient_core/uni_client.h"
#include "orv_kiv_sdk/constant.h"
#include "orv_kiv_sdk/internal/header_groups.h"
#include "orv_kiv_sdk/request_info.h"

namespace kivnativeclient_core::uni_client_kiv {

// Takes the answer's request information over (its header map moves, never copied).
UniRequestInfo request_info_of(orv_kiv_sdk::RequestInfo info);

// The refusal of an argument or a method this backend cannot honour.
KivError unsupported(std::string_view message);

// The public-cloud limiter, or none for a limiter of another backend's kind.
std::shared_ptr<orv_kiv_sdk::RateLimiter> kiv_rate_limiter(OptionalRateLimiter limiter);

// The whole encryption table: Kiv "AES256", Kms "kms" with its key id,
// Customize the customer key with algorithm "AES256".
void apply_sse(orv_kiv_sdk::SseFields& sse_fields, orv_kiv_sdk::SsecFields& ssec_fields,
               const std::optional<Sse>& sse);
// Only the customer key; the other choices are dropped.
void apply_ssec(orv_kiv_sdk::SsecFields& fields, const std::optional<Sse>& sse);
void apply_copy_source_ssec(orv_kiv_sdk::CopySourceSsecFields& fields,
                            const std::optional<Sse>& sse);

// Exact texts only; anything else is not set.
std::optional<orv_kiv_sdk::StorageClass> storage_class_of(std::optional<std::string> text);
std::optional<orv_kiv_sdk::CannedAcl> canned_acl_of(std::optional<std::string> text);

// The CRC-32C of "x-kiv-hash-crc32c" in the answer's headers.
KivResult<std::optional<std::uint32_t>> crc32c_of(const orv_kiv_sdk::RequestInfo& info);
// For the answer of a write the service carried out: a malformed header is
// logged at WARN and read as absent, so that stored data is not reported lost.
std::optional<std::uint32_t> written_crc32c(const orv_kiv_sdk::RequestInfo& info,
                                           std::string_view operation);

// Listing checksum texts, read leniently: a fault gives 0 or none.
std::uint64_t lenient_crc64(std::string_view text);
std::optional<std::uint32_t> lenient_crc32c(const std::optional<std::string>& text);

// An absent body is sent as an empty one: the SDK's CRC-64 check of uploads
// expects a body on every upload request.
std::vector<platform::bytes::Bytes> chunks_or_empty(ByteChunks content);

// The storage class and ACL of the write options, if recognised.
template <class Input>
void apply_class_and_acl(Input& input, WriteOptions& options) {
  if (auto value = storage_class_of(std::move(options.storage_class))) input.storage_class = value;
  if (auto value = canned_acl_of(std::move(options.canned_acl))) input.acl = value;
}

// The write options of the puts, the multipart creation and the copy target.
template <class Input>
void apply_put_options(Input& input, WriteOptions options) {
  apply_class_and_acl(input, options);
  if (options.content_type) input.content_type = std::move(*options.content_type);
  input.forbid_overwrite = options.forbid_overwrite;
  if (options.if_match) input.if_match = std::move(*options.if_match);
  if (options.website_redirect_location)
    input.website_redirect_location = std::move(*options.website_redirect_location);
  apply_sse(input, input, options.sse);
}

// The object metadata of the puts: the metadata's content type only when the
// write options set none.
template <class Input>
void apply_meta(Input& input, std::optional<ObjectMeta> meta) {
  if (!meta) return;
  input.cache_control = std::move(meta->cache_control);
  input.content_disposition = std::move(meta->content_disposition);
  input.content_encoding = std::move(meta->content_encoding);
  input.content_language = std::move(meta->content_language);
  if (input.content_type.empty()) input.content_type = std::move(meta->content_type);
  input.meta = std::move(meta->meta);
  if (meta->expires) input.expires = meta->expires;
}

}  // namespace kivnativeclient_core::uni_client_kiv
