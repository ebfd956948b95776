// Records of the internal object store's list-object-versions answer: the
// envelope, the page, version and delete-marker entries and the owner record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv_sdk/records/list_objects.h"
#include "kiv_sdk/records/request_info.h"
#include "platform/json/error.h"

namespace kiv_sdk {

// Stays at its default, with an empty id, when an entry has no owner or the owner has no "ID".
struct Owner {
  std::string id;  // "ID"

  static bool read_json(platform::json::Reader& r, Owner& out);
  bool operator==(const Owner&) const = default;
};

// One stored version of an object. Comparison covers meta as well, so an entry whose meta has been
// filled no longer equals the freshly decoded one.
struct ListedObjectVersion {
  std::string key;
  std::optional<std::string> last_modified;
  std::string etag;
  bool is_latest = false;
  std::int64_t size = 0;
  std::optional<std::string> storage_class;
  std::string version_id;
  // Has three states: empty for a missing or null key, otherwise the true or false that was sent.
  // Test the value, not just its presence.
  std::optional<bool> delete_marker;
  std::string hash_crc64ecma;
  std::optional<std::vector<MetaItem>> user_meta;
  // Filled by the listing operation from `user_meta`.
  std::map<std::string, std::string> meta;

  static bool read_json(platform::json::Reader& r, ListedObjectVersion& out);
  bool operator==(const ListedObjectVersion&) const = default;
};

// These entries arrive in a list of their own and carry no size, etag or hash.
struct ListedDeleteMarker {
  std::string key;
  std::optional<std::string> last_modified;
  bool is_latest = false;
  std::string version_id;
  Owner owner;

  static bool read_json(platform::json::Reader& r, ListedDeleteMarker& out);
  bool operator==(const ListedDeleteMarker&) const = default;
};

struct ListObjectVersionsOutput {
  RequestInfo request_info;  // not read from JSON
  std::string start_after;
  std::string start_after_version_id;
  std::vector<std::string> common_prefix;    // null reads as empty
  std::vector<ListedObjectVersion> objects;  // null reads as empty
  std::string delimiter;
  std::string encoding_type;
  bool is_truncated = false;
  std::string key_marker;
  // Only 32 bits wide, unlike the 64-bit key_count of the list-objects page.
  std::int32_t max_keys = 0;
  std::string next_key_marker;
  std::string next_version_id_marker;
  std::string prefix;
  std::string version_id_marker;
  // Null is not accepted for this list; a missing key leaves it empty.
  std::vector<ListedDeleteMarker> delete_markers;

  static bool read_json(platform::json::Reader& r, ListObjectVersionsOutput& out);
  bool operator==(const ListObjectVersionsOutput&) const = default;
};

// The number in success is stored as received, and a nonzero value does not make from_json fail,
// so a good Result only means that the body could be decoded.
struct ListObjectVersionsOutputResponse {
  std::int32_t success = 0;
  ListObjectVersionsOutput payload;

  static platform::json::Result<ListObjectVersionsOutputResponse> from_json(std::string_view body);
  static bool read_json(platform::json::Reader& r, ListObjectVersionsOutputResponse& out);
};

}  // namespace kiv_sdk
