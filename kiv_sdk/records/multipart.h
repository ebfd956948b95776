// Records of the internal object store's multipart answers: both forms of the
// create answer and the upload listing with its entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv_sdk/records/list_versions.h"
#include "kiv_sdk/records/request_info.h"
#include "platform/json/error.h"
#include "platform/time/utc_time.h"

namespace kiv_sdk {

// The flat create answer: "Bucket", "Key", "UploadId".
struct CreateMultipartUploadOutputSigV4 {
  std::string bucket;
  std::string key;
  std::string upload_id;

  static platform::json::Result<CreateMultipartUploadOutputSigV4> from_json(std::string_view body);
  bool operator==(const CreateMultipartUploadOutputSigV4&) const = default;
};

// The payload of the enveloped create answer: only "uploadID".
struct CreateMultipartUploadOutput {
  RequestInfo request_info;  // not read from JSON
  std::string upload_id;

  static bool read_json(platform::json::Reader& r, CreateMultipartUploadOutput& out);
  bool operator==(const CreateMultipartUploadOutput&) const = default;
};

struct CreateMultipartUploadOutputSigV1 {
  std::int32_t success = 0;
  CreateMultipartUploadOutput payload;

  static platform::json::Result<CreateMultipartUploadOutputSigV1> from_json(std::string_view body);
};

struct ListedCommonPrefix {
  std::string prefix;

  static bool read_json(platform::json::Reader& r, ListedCommonPrefix& out);
  bool operator==(const ListedCommonPrefix&) const = default;
};

struct ListedUpload {
  std::string key;
  std::string upload_id;
  Owner owner;
  std::optional<std::string> storage_class;
  std::optional<std::string> initiated;
  // Read from `initiated` by the listing, which then leaves that empty.
  std::optional<platform::time::UtcTime> initiated_time;

  static bool read_json(platform::json::Reader& r, ListedUpload& out);
  bool operator==(const ListedUpload&) const = default;
};

struct ListMultipartUploadsOutput {
  RequestInfo request_info;  // not read from JSON
  std::string bucket;
  std::string prefix;
  std::string key_marker;
  std::string upload_id_marker;
  std::int64_t max_uploads = 0;
  std::string delimiter;
  bool is_truncated = false;
  std::string next_key_marker;
  std::string next_upload_id_marker;
  std::vector<ListedCommonPrefix> common_prefixes;
  std::optional<std::string> encoding_type;
  std::vector<ListedUpload> upload;  // "Upload", singular

  static platform::json::Result<ListMultipartUploadsOutput> from_json(std::string_view body);
  bool operator==(const ListMultipartUploadsOutput&) const = default;
};

}  // namespace kiv_sdk
