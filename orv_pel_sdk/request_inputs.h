// The inputs of the file-space requests that carry a JSON document, and the
// writers of those documents (compact, keys in a fixed order, unset optional
// members left out).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/error.h"

namespace orv_pel_sdk {

// Members can be filled by position, as in {"s", 0, 99, "bytes=0-99"}, so reordering them changes
// what such callers send.
struct UploadPartCopyInput {
  std::string from_path;
  // 0 counts as set; the three range members are written independently of each other.
  std::optional<std::uint64_t> range_start;
  std::optional<std::uint64_t> range_end;
  std::optional<std::string> range;
  platform::json::Result<std::string> serialize() const;
};

// One element of "Parts": {1, "e1"} becomes {"PartNumber":1,"ETag":"e1"}.
struct CompletedPart {
  std::int32_t part_number = 0;
  std::string etag;
};

struct CompleteMultipartUploadInput {
  std::string upload_id;
  // Sent in this order; serialize does not sort by part_number.
  std::vector<CompletedPart> parts;
  platform::json::Result<std::string> serialize() const;
};

struct InitiateMultipartUploadInput {
  std::optional<std::string> content_type;
  // Unset leaves "Meta" out, while an empty map sends {}.
  std::optional<std::map<std::string, std::string>> meta;
  platform::json::Result<std::string> serialize() const;
};

struct SetMetaInput {
  std::optional<std::string> content_type;
  std::optional<std::map<std::string, std::string>> meta;
  // Signed, so -5 is written as -5.
  std::optional<std::int64_t> modify_time;
  platform::json::Result<std::string> serialize() const;
};

struct CopyFileInput {
  std::string copy_to_space_id;
  std::string copy_to_path;
  // Sent even when false.
  bool auto_rename = false;
  platform::json::Result<std::string> serialize() const;
};

struct RenameFileInput {
  std::string new_file_path;
  bool forbid_overwrite = false;
  platform::json::Result<std::string> serialize() const;
};

struct RenameFolderInput {
  std::string new_folder_path;
  bool forbid_overwrite = false;
  platform::json::Result<std::string> serialize() const;
};

}  // namespace orv_pel_sdk
