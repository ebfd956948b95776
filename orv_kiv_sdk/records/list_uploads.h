// Records of the public-cloud multipart-upload listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kiv_sdk/records/list_objects.h"
#include "orv_kiv_sdk/request_info.h"
#include "platform/json/error.h"

namespace orv_kiv_sdk {

struct ListedUpload {
  std::string key;
  std::string upload_id;
  Owner owner;
  std::optional<StorageClass> storage_class;
  std::optional<std::string> initiated;
  // Not read from JSON: `initiated` read as a date by the listing operation.
  std::optional<platform::time::UtcTime> initiated_time;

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
  std::string encoding_type;
  std::string next_key_marker;
  std::string next_upload_id_marker;
  std::vector<ListedCommonPrefix> common_prefixes;
  std::vector<ListedUpload> uploads;

  static platform::json::Result<ListMultipartUploadsOutput> from_json(std::string_view body);
  bool operator==(const ListMultipartUploadsOutput&) const = default;
};

}  // namespace orv_kiv_sdk
