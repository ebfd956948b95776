// Inputs of the part uploads of a multipart upload: from the caller's stream,
// from in-memory chunks, and as a server-side copy of a source object's range.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kiv_sdk/config.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/describe.h"
#include "orv_kiv_sdk/internal/header_groups.h"
#include "orv_kiv_sdk/internal/http_request.h"

namespace orv_kiv_sdk {

// The fields UploadPart and UploadPartFromBuffer share.
struct UploadPartBasicInput : ObjectInputBase, SsecFields {
  std::string upload_id;
  std::int64_t part_number = 0;
  std::string content_md5;
  std::int64_t traffic_limit = 0;
  std::int64_t content_length = -1;
  std::shared_ptr<RateLimiter> rate_limiter;
  TransferListener data_transfer_listener;
  TransferListener async_data_transfer_listener;

  // Transfer settings, headers and the part query of a part upload (PUT).
  KivResult<RequestParts> trans_parts() const;
};

struct UploadPartInput : UploadPartBasicInput {
  static constexpr std::string_view kOperation = "UploadPart";

  std::shared_ptr<StreamSlot> content = std::make_shared<StreamSlot>();

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  // Takes the stream out of the cell once the request is otherwise built.
  KivResult<StreamRequest> trans(const config::ClientConfig& config);
};

struct UploadPartFromBufferInput : UploadPartBasicInput {
  static constexpr std::string_view kOperation = "UploadPartFromBuffer";

  std::optional<ChunkList> content;
  // The CRC-64 of `content` when the caller computed it already: an upload
  // checked by CRC-64 then compares it instead of reading the bytes again.
  std::optional<std::uint64_t> content_crc64;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<ChunksRequest> trans(const config::ClientConfig& config) const;
};

struct UploadPartCopyInput : ObjectInputBase,
                             CopySourceFields,
                             CopySourceIfConditionFields,
                             SsecFields,
                             CopySourceSsecFields {
  static constexpr std::string_view kOperation = "UploadPartCopy";

  std::string upload_id;
  std::int64_t part_number = 0;
  std::string copy_source_range;  // a whole range value beginning with "bytes="
  std::int64_t copy_source_range_start = -1;
  std::int64_t copy_source_range_end = -1;  // inclusive
  std::int64_t traffic_limit = 0;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

}  // namespace orv_kiv_sdk
