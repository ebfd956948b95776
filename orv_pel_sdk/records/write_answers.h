// The file-space answers to the requests that write a file: put-file,
// set-meta and the completion of a multipart upload.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "orv_pel_sdk/records/request_info.h"
#include "platform/json/error.h"

namespace orv_pel_sdk {

struct PutFileOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;  // required
  std::int64_t size = 0;
  std::string etag;                         // "Etag"
  std::map<std::string, std::string> meta;  // null reads as empty
  std::uint64_t hash_crc64_ecma = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string version_id;
  RequestInfo request_info;  // not read from JSON

  static platform::json::Result<PutFileOutput> from_json(std::string_view body);
  bool operator==(const PutFileOutput&) const = default;
};

struct SetMetaOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;  // required
  std::int64_t updated_at = 0;
  RequestInfo request_info;  // not read from JSON

  static platform::json::Result<SetMetaOutput> from_json(std::string_view body);
  bool operator==(const SetMetaOutput&) const = default;
};

struct CompleteMultipartUploadOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;  // required
  std::int64_t size = 0;
  std::string etag;                         // "Etag"
  std::map<std::string, std::string> meta;  // null reads as empty
  std::uint64_t hash_crc64_ecma = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  RequestInfo request_info;  // not read from JSON

  static platform::json::Result<CompleteMultipartUploadOutput> from_json(std::string_view body);
  bool operator==(const CompleteMultipartUploadOutput&) const = default;
};

}  // namespace orv_pel_sdk
