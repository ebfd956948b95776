// Records of the internal object store's list-objects (type 2) answer: the
// envelope, the page, the listed object and its user-metadata items.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv_sdk/records/request_info.h"
#include "platform/json/error.h"

namespace platform::json {
class Reader;
}

namespace kiv_sdk {

// "Key"/"key" and "Value"/"value".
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
  std::optional<std::string> storage_class;
  std::string hash_crc64ecma;
  std::optional<std::vector<MetaItem>> user_meta;
  // Filled by the listing operation from `user_meta`.
  std::map<std::string, std::string> meta;
  std::optional<std::string> hash_crc32c;

  static bool read_json(platform::json::Reader& r, ListedObject& out);
  bool operator==(const ListedObject&) const = default;
};

struct ListObjectsType2Output {
  RequestInfo request_info;  // not read from JSON
  bool is_truncated = false;
  std::string start_after;
  std::int64_t key_count = 0;
  std::string next_continuation_token;
  std::optional<std::vector<std::string>> common_prefix;
  std::vector<ListedObject> objects;  // null reads as empty

  static bool read_json(platform::json::Reader& r, ListObjectsType2Output& out);
  bool operator==(const ListObjectsType2Output&) const = default;
};

struct ListObjectsType2OutputResponse {
  std::int32_t success = 0;
  ListObjectsType2Output payload;

  static platform::json::Result<ListObjectsType2OutputResponse> from_json(std::string_view body);
  static bool read_json(platform::json::Reader& r, ListObjectsType2OutputResponse& out);
};

}  // namespace kiv_sdk
