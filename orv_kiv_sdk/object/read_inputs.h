// Inputs of the operations that read an object or its attributes without a
// request body (GetObject, HeadObject, GetFileStatus, GetSymlink,
// GetObjectTagging) and their translation into requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "orv_kiv_sdk/config.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/describe.h"
#include "orv_kiv_sdk/internal/header_groups.h"
#include "orv_kiv_sdk/internal/http_request.h"

namespace orv_kiv_sdk {

// The bases contribute groups of fields, and trans() passes the whole input to one helper per
// group. Bucket and key come from ObjectInputBase.
struct GetObjectInput : ObjectInputBase,
                        IfConditionFields,
                        SsecFields,
                        ResponseOverrideFields,
                        ProcessFields {
  static constexpr std::string_view kOperation = "GetObject";

  std::string version_id;
  std::string range;  // a whole "Range" value beginning with "bytes="
  // Used with range_end only when range is empty and 0 <= range_start <= range_end; the defaults
  // of -1 ask for no range.
  std::int64_t range_start = -1;
  std::int64_t range_end = -1;  // inclusive
  // Sent only when above 0.
  std::int64_t traffic_limit = 0;
  std::string upload_id;
  // Sent only when above 0, so both -1 and 0 leave it out.
  std::int64_t part_number = -1;
  std::shared_ptr<RateLimiter> rate_limiter;
  // Shared with the built request, which keeps the listener alive until the request is destroyed.
  TransferListener data_transfer_listener;
  TransferListener async_data_transfer_listener;

  static GetObjectInput make(std::string bucket, std::string key);

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  // Fails on a malformed range or on incomplete customer key fields; otherwise returns a new
  // request and leaves the input as it was.
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

// Shares the condition and customer key fields with GetObjectInput, but has no range, response
// override or transfer settings.
struct HeadObjectInput : ObjectInputBase, IfConditionFields, SsecFields {
  static constexpr std::string_view kOperation = "HeadObject";

  std::string version_id;

  static HeadObjectInput make(std::string bucket, std::string key);
  static HeadObjectInput from_strs(std::string_view bucket, std::string_view key);

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

// Has no version field, so its request never names a version.
struct GetFileStatusInput : ObjectInputBase {
  static constexpr std::string_view kOperation = "GetFileStatus";

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

struct GetSymlinkInput : ObjectInputBase {
  static constexpr std::string_view kOperation = "GetSymlink";

  // When empty, no versionId is sent.
  std::string version_id;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

struct GetObjectTaggingInput : ObjectInputBase {
  static constexpr std::string_view kOperation = "GetObjectTagging";

  // When empty, the query holds only the tagging key.
  std::string version_id;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

}  // namespace orv_kiv_sdk
