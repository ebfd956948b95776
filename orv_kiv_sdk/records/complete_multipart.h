// The public-cloud CompleteMultipartUpload answer with its uploaded parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kiv_sdk/request_info.h"
#include "platform/json/error.h"

namespace platform::json {
class Reader;
}

namespace orv_kiv_sdk {

struct UploadedPart {
  std::int64_t part_number = 0;
  std::string etag;
  std::int64_t size = 0;
  std::optional<std::string> last_modified;

  static bool read_json(platform::json::Reader& r, UploadedPart& out);
  bool operator==(const UploadedPart&) const = default;
};

struct CompleteMultipartUploadOutput {
  RequestInfo request_info;  // not read from JSON
  std::string bucket;
  std::string key;
  std::string etag;
  std::string location;
  std::optional<std::vector<UploadedPart>> completed_parts;
  // Not read from JSON: set by the operation from the response.
  std::string version_id;                     // "x-kiv-version-id"
  std::uint64_t hash_crc64ecma = 0;           // "x-kiv-hash-crc64ecma"
  std::string server_side_encryption;         // "x-kiv-server-side-encryption"
  std::string server_side_encryption_key_id;  // "x-kiv-server-side-encryption-kms-key-id"
  std::string callback_result;                // the body of a callback answer

  static platform::json::Result<CompleteMultipartUploadOutput> from_json(std::string_view body);
  bool operator==(const CompleteMultipartUploadOutput&) const = default;
};

}  // namespace orv_kiv_sdk
