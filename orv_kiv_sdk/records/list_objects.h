// Records of the public-cloud object listing, and the nested records that the
// other public-cloud listings share: listed object, common prefix, owner,
// user-metadata item and the storage-class member.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kiv_sdk/constant.h"
#include "orv_kiv_sdk/request_info.h"
#include "platform/json/error.h"
#include "platform/time/utc_time.h"

namespace platform::json {
class Reader;
}

namespace orv_kiv_sdk {

// One of the seven storage-class texts (or the object form {"IA": null}).
bool read_storage_class(platform::json::Reader& r, StorageClass& out);
bool read_optional_storage_class(platform::json::Reader& r, std::optional<StorageClass>& out);

struct Owner {
  std::string id;  // "ID"

  static bool read_json(platform::json::Reader& r, Owner& out);
  bool operator==(const Owner&) const = default;
};

struct MetaItem {
  std::string key;
  std::string value;

  static bool read_json(platform::json::Reader& r, MetaItem& out);
  bool operator==(const MetaItem&) const = default;
};

struct ListedObject {
  std::string key;
  std::optional<std::string> last_modified;
  std::string etag;
  std::int64_t size = 0;
  Owner owner;
  std::optional<StorageClass> storage_class;
  std::string hash_crc64ecma;
  std::optional<std::vector<MetaItem>> user_meta;
  // Not read from JSON: filled by the listing operation from `user_meta`.
  std::map<std::string, std::string> meta;
  std::string type;
  std::optional<std::string> hash_crc32c;
  std::optional<bool> is_dir;
  // Not read from JSON: `last_modified` read as a date by the listing operation.
  std::optional<platform::time::UtcTime> last_modified_time;

  static bool read_json(platform::json::Reader& r, ListedObject& out);
  bool operator==(const ListedObject&) const = default;
};

struct ListedCommonPrefix {
  std::string prefix;
  std::optional<std::string> last_modified;
  std::optional<ListedObject> content;
  // Not read from JSON.
  std::optional<platform::time::UtcTime> last_modified_time;

  static bool read_json(platform::json::Reader& r, ListedCommonPrefix& out);
  bool operator==(const ListedCommonPrefix&) const = default;
};

struct ListObjectsType2Output {
  RequestInfo request_info;  // not read from JSON
  std::string name;
  std::string prefix;
  std::string start_after;
  std::string continuation_token;
  std::int64_t max_keys = 0;
  std::string delimiter;
  bool is_truncated = false;
  std::string encoding_type;
  std::int64_t key_count = 0;
  std::string next_continuation_token;
  std::vector<ListedCommonPrefix> common_prefixes;
  std::vector<ListedObject> contents;

  static platform::json::Result<ListObjectsType2Output> from_json(std::string_view body);
  bool operator==(const ListObjectsType2Output&) const = default;
};

}  // namespace orv_kiv_sdk
