// Records of the file-space list-files answer: one page with its folder and
// file entries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_pel_sdk/records/request_info.h"
#include "platform/json/error.h"

namespace platform::json {
class Reader;
}

namespace orv_pel_sdk {

struct FolderInfo {
  std::string folder;
  std::int64_t updated_at = 0;  // milliseconds since the Unix epoch

  static bool read_json(platform::json::Reader& r, FolderInfo& out);
  bool operator==(const FolderInfo&) const = default;
};

struct FileInfo {
  std::string instance_id;  // "InstanceID"
  std::string space_id;     // "SpaceID"
  std::string file_path;    // required
  std::string file_type;
  std::string storage_class;
  std::map<std::string, std::string> meta;  // null reads as empty
  std::uint64_t hash_crc64_ecma = 0;        // "HashCrc64Ecma"
  std::optional<std::uint32_t> hash_crc32c;
  std::int64_t size = 0;
  std::string etag;  // "Etag"
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;  // milliseconds since the Unix epoch

  static bool read_json(platform::json::Reader& r, FileInfo& out);
  bool operator==(const FileInfo&) const = default;
};

struct ListFilesOutput {
  std::string prefix;
  std::string marker;
  std::int32_t max_keys = 0;
  std::string next_marker;
  std::string delimiter;
  bool is_truncated = false;
  std::vector<FolderInfo> folders;
  std::vector<FileInfo> files;
  RequestInfo request_info;  // not read from JSON

  static platform::json::Result<ListFilesOutput> from_json(std::string_view body);
  bool operator==(const ListFilesOutput&) const = default;
};

}  // namespace orv_pel_sdk
