// The small file-space answers that say where a file or folder now is:
// multipart initiation, part upload and part copy, file copy, renames, folder
// deletion and multipart abort.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orv_pel_sdk/records/request_info.h"
#include "platform/json/error.h"

namespace orv_pel_sdk {

// Plain records for the answers of multipart, copy, rename and delete requests, each filled from a
// JSON body by its static from_json. An optional member missing from the body keeps its default,
// while a missing required one makes from_json return an error. The request_info member is not
// among the decoded keys, so from_json does not fill it from the body, yet the defaulted equality
// compares it along with the rest.
struct InitiateMultipartUploadOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;  // required
  std::string upload_id;  // required
  RequestInfo request_info;

  static platform::json::Result<InitiateMultipartUploadOutput> from_json(std::string_view body);
  bool operator==(const InitiateMultipartUploadOutput&) const = default;
};

struct UploadPartOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;         // required
  // Only the int32 range is checked: -1 is accepted and 2147483648 is refused.
  std::int32_t part_number = 0;  // required
  std::string etag;              // "ETag", required
  // Stays 0 when the answer has no checksum, which cannot be told apart from a checksum of 0 that
  // was sent.
  std::uint64_t hash_crc64_ecma = 0;
  RequestInfo request_info;

  static platform::json::Result<UploadPartOutput> from_json(std::string_view body);
  bool operator==(const UploadPartOutput&) const = default;
};

// Differs from UploadPartOutput in that the ETag may be missing and no checksum is read.
struct UploadPartCopyOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;         // required
  std::int32_t part_number = 0;  // required
  // Empty when absent; decoding does not fail for it.
  std::string etag;              // "ETag"
  std::int64_t updated_at = 0;
  std::string copy_source_version_id;  // "CopySourceVersionID"
  RequestInfo request_info;

  static platform::json::Result<UploadPartCopyOutput> from_json(std::string_view body);
  bool operator==(const UploadPartCopyOutput&) const = default;
};

// No member is required, so an empty object gives a record of defaults: check the members before
// relying on them.
struct CopyFileOutput {
  std::string copy_to_instance_id;
  std::string copy_to_space_id;
  std::string copy_to_file_path;
  // Kept as received, surrounding blanks included, and not checked against known values.
  std::string status;
  std::int64_t copy_at = 0;
  RequestInfo request_info;

  static platform::json::Result<CopyFileOutput> from_json(std::string_view body);
  bool operator==(const CopyFileOutput&) const = default;
};

struct RenameFileOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  // A JSON integer; a quoted number such as "1" is an error.
  std::int64_t updated_at = 0;
  RequestInfo request_info;

  static platform::json::Result<RenameFileOutput> from_json(std::string_view body);
  bool operator==(const RenameFileOutput&) const = default;
};

// The folder form of RenameFileOutput, read from "FolderPath" in place of "FilePath".
struct RenameFolderOutput {
  std::string instance_id;
  std::string space_id;
  std::string folder_path;
  std::int64_t updated_at = 0;
  RequestInfo request_info;

  static platform::json::Result<RenameFolderOutput> from_json(std::string_view body);
  bool operator==(const RenameFolderOutput&) const = default;
};

// Has the first three members of the folder rename and no update time.
struct DeleteFolderOutput {
  std::string instance_id;
  std::string space_id;
  std::string folder_path;
  RequestInfo request_info;

  static platform::json::Result<DeleteFolderOutput> from_json(std::string_view body);
  bool operator==(const DeleteFolderOutput&) const = default;
};

struct AbortMultipartUploadOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  RequestInfo request_info;

  static platform::json::Result<AbortMultipartUploadOutput> from_json(std::string_view body);
  bool operator==(const AbortMultipartUploadOutput&) const = default;
};

}  // namespace orv_pel_sdk
