// The file-space space records: a space with its index, quota, source,
// recycle-bin, usage and search details, and the GetSpace and ListSpaces
// answers that carry spaces.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_pel_sdk/records/request_info.h"
#include "platform/json/error.h"
#include "platform/json/value.h"

namespace orv_pel_sdk {

struct MetadataConfiguration {
  std::vector<std::string> key_words_metadata_keys;  // "KeyWordsMetadataKeys"
  bool operator==(const MetadataConfiguration&) const = default;
};

struct SpaceIndex {
  bool index_enabled = false;
  std::optional<MetadataConfiguration> metadata_configuration;
  bool operator==(const SpaceIndex&) const = default;
};

struct SpaceQuota {
  std::string quota;  // a text, not a number
  std::string storage_size_quota;
  bool quota_bypass = false;
  bool operator==(const SpaceQuota&) const = default;
};

struct SourceSpace {
  std::string space_id;
  std::string name;
  std::string description;
  bool operator==(const SourceSpace&) const = default;
};

struct RecycleBinInfo {
  bool enabled = false;
  std::string trash_prefix;
  bool operator==(const RecycleBinInfo&) const = default;
};

struct SpaceUsageInfo {
  std::string storage_size_used;  // a text, not a number
  bool operator==(const SpaceUsageInfo&) const = default;
};

// Kept open: every key of the object with its value; a repeated key keeps the
// last value.
struct SpaceSearchInfo {
  std::map<std::string, platform::json::Value, std::less<>> fields;
  bool operator==(const SpaceSearchInfo&) const = default;
};

struct SpaceInfo {
  std::string instance_id;
  std::string space_id;
  std::string name;
  std::string display_name;
  std::string description;
  std::map<std::string, std::string> meta;  // null reads as empty
  std::string owner_type;
  std::string owner_id;
  std::optional<SpaceIndex> space_index;  // "SpaceIndex" or "Index"
  std::optional<SpaceQuota> quota;
  std::optional<SourceSpace> source_space;
  std::optional<RecycleBinInfo> recycle_bin;
  std::optional<SpaceUsageInfo> usage;
  std::optional<SpaceSearchInfo> search;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static bool read_json(platform::json::Reader& r, SpaceInfo& out);
  bool operator==(const SpaceInfo&) const = default;
};

struct GetSpaceOutput {
  SpaceInfo space;  // required
  RequestInfo request_info;

  static platform::json::Result<GetSpaceOutput> from_json(std::string_view body);
  bool operator==(const GetSpaceOutput&) const = default;
};

struct ListSpacesOutput {
  std::vector<SpaceInfo> spaces;
  std::string next_marker;
  bool is_truncated = false;
  RequestInfo request_info;

  static platform::json::Result<ListSpacesOutput> from_json(std::string_view body);
  bool operator==(const ListSpacesOutput&) const = default;
};

}  // namespace orv_pel_sdk
