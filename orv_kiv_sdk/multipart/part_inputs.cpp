/*
 * Builds the PUT requests for single parts from a stream, from chunks in memory, or as a copy of
 * another object. The two uploads share trans_parts, which checks the common fields and returns
 * headers, query and transfer settings; each then starts its own request, applies those parts and
 * adds its body last. The copy builds everything itself and carries no body.
 */
#include "orv_kiv_sdk/multipart/part_inputs.h"

#include <fmt/format.h>

#include "orv_kiv_sdk/internal/request_helpers.h"

namespace orv_kiv_sdk {

using internal::insert_non_empty;
using internal::start_request;

KivResult<RequestParts> UploadPartBasicInput::trans_parts() const {
  RequestParts parts;
  parts.method = HttpMethod::Put;
  parts.transfer = internal::copy_transfer_settings(rate_limiter, data_transfer_listener,
                                                    async_data_transfer_listener);
  insert_non_empty(parts.header, "Content-MD5", content_md5);
  ORV_KIV_TRY(internal::set_ssec_headers(parts.header, *this, ""));
  // Zero, the default, and negative values mean no limit, so no header is sent.
  if (traffic_limit > 0) {
    parts.header.insert_or_assign("x-kiv-traffic-limit", std::to_string(traffic_limit));
  }
  RequestStringMap query;
  // Rejects an empty upload id first and then a negative part number; number 0 passes. Header
  // problems found above are reported before either.
  ORV_KIV_TRY(internal::set_part_number(query, upload_id, part_number));
  parts.query = std::move(query);
  // Zero counts as a given length; only a negative value leaves the header to the caller of this
  // method.
  if (content_length >= 0) {
    parts.header.insert_or_assign("Content-Length", std::to_string(content_length));
  }
  return parts;
}

KivResult<InputDescription> UploadPartInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

// Not const, because success hands the stream over to the request. The slot is held by a shared
// pointer, so copies of the input share it and the stream can be used by one request only.
KivResult<StreamRequest> UploadPartInput::trans(const config::ClientConfig&) {
  auto parts = trans_parts();
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto request = start_request<StreamBody>(kOperation, HttpMethod::Put, bucket, key);
  apply_parts(request, std::move(*parts));
  // Stays behind every step that can fail, so after an error the caller still has the stream. A
  // second call finds the slot empty and builds a request without a body.
  if (content && content->stream) request.body = std::move(content->stream);
  return request;
}

KivResult<InputDescription> UploadPartFromBufferInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<ChunksRequest> UploadPartFromBufferInput::trans(const config::ClientConfig&) const {
  auto parts = trans_parts();
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto request = start_request<ChunkList>(kOperation, HttpMethod::Put, bucket, key);
  apply_parts(request, std::move(*parts));
  if (content) {
    // Copies the chunk list instead of moving it, so the same input can build further requests.
    request.body = *content;
    // A length set by the caller wins: with 7 bytes of content and content_length 5, the header
    // stays "5".
    if (content_length < 0) {
      request.header.insert_or_assign("Content-Length", std::to_string(content->total_length));
    }
    hand_client_crc64(request.transfer, content_crc64);
  }
  return request;
}

KivResult<InputDescription> UploadPartCopyInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<DocumentRequest> UploadPartCopyInput::trans(const config::ClientConfig&) const {
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Put, bucket, key);
  auto& header = request.header;
  // The text form takes precedence over the numeric bounds. Only its prefix is checked, so
  // "bytes=" alone passes while "0-1" fails.
  if (!copy_source_range.empty()) {
    if (copy_source_range.size() < 6 || !copy_source_range.starts_with("bytes=")) {
      return fail("invalid copy source range format");
    }
    header.insert_or_assign("x-kiv-copy-source-range", copy_source_range);
  } else if (copy_source_range_start >= 0 && copy_source_range_start <= copy_source_range_end) {
    // Both ends are inclusive, so 0 and 0 ask for one byte as "bytes=0-0". Bounds such as 5 and 3,
    // or a negative start, add no range header and raise no error.
    header.insert_or_assign(
        "x-kiv-copy-source-range",
        fmt::format("bytes={}-{}", copy_source_range_start, copy_source_range_end));
  }
  // The copy source is checked after the range and before the encryption fields, and the upload id
  // comes last; the tests rely on this order.
  ORV_KIV_TRY(internal::set_copy_source(header, *this));
  internal::set_copy_source_if_conditions(header, *this);
  ORV_KIV_TRY(internal::set_ssec_headers(header, *this, ""));
  ORV_KIV_TRY(internal::set_copy_source_ssec_headers(header, *this));
  if (traffic_limit > 0)
    header.insert_or_assign("x-kiv-traffic-limit", std::to_string(traffic_limit));
  RequestStringMap query;
  ORV_KIV_TRY(internal::set_part_number(query, upload_id, part_number));
  request.query = std::move(query);
  return request;
}

}  // namespace orv_kiv_sdk
