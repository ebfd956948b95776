// Records of the public-cloud version listing: object versions and delete
// markers (the common prefixes are those of the object listing).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kiv_sdk/records/list_objects.h"
#include "orv_kiv_sdk/request_info.h"
#include "platform/json/error.h"

namespace orv_kiv_sdk {

struct ListedObjectVersion {
  std::string key;
  std::optional<std::string> last_modified;
  std::string etag;
  bool is_latest = false;
  std::int64_t size = 0;
  Owner owner;
  std::optional<StorageClass> storage_class;
  std::string version_id;
  std::string hash_crc64ecma;
  std::optional<std::vector<MetaItem>> user_meta;
  // Not read from JSON: filled by the listing operation from `user_meta`.
  std::map<std::string, std::string> meta;
  std::string type;
  // Not read from JSON.
  std::optional<platform::time::UtcTime> last_modified_time;

  bool operator==(const ListedObjectVersion&) const = default;
};

struct ListedDeleteMarker {
  std::string key;
  std::optional<std::string> last_modified;
  bool is_latest = false;
  Owner owner;
  std::string version_id;
  // Not read from JSON.
  std::optional<platform::time::UtcTime> last_modified_time;

  bool operator==(const ListedDeleteMarker&) const = default;
};

struct ListObjectVersionsOutput {
  RequestInfo request_info;  // not read from JSON
  std::string name;
  std::string prefix;
  std::string key_marker;
  std::string version_id_marker;
  std::int64_t max_keys = 0;
  std::string delimiter;
  bool is_truncated = false;
  std::string encoding_type;
  std::string next_key_marker;
  std::string next_version_id_marker;
  std::vector<ListedCommonPrefix> common_prefixes;
  std::vector<ListedObjectVersion> versions;
  std::vector<ListedDeleteMarker> delete_markers;

  static platform::json::Result<ListObjectVersionsOutput> from_json(std::string_view body);
  bool operator==(const ListObjectVersionsOutput&) const = default;
};

}  // namespace orv_kiv_sdk
