// The object metadata that a HEAD or GET answer carries in its headers: times,
// length, entity headers, encryption, version, storage class, restore and
// replication state, and the user metadata handed in already decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kiv_sdk/constant.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/header_readers.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "orv_kiv_sdk/internal/response_values.h"
#include "orv_kiv_sdk/request_info.h"

namespace orv_kiv_sdk {

enum class ReplicationStatus : std::uint8_t { PENDING = 0, COMPLETE = 1, FAILED = 2, REPLICA = 3 };

struct RestoreParam {
  std::optional<UtcTime> request_date;
  std::int64_t expiry_days = 0;
  std::optional<RestoreTier> tier;

  bool operator==(const RestoreParam&) const = default;
};

struct RestoreInfo {
  bool ongoing_request = false;
  std::optional<UtcTime> expiry_date;  // when the restored copy expires
  std::optional<RestoreParam> restore_param;

  bool operator==(const RestoreInfo&) const = default;
};

struct HeadObjectOutput {
  RequestInfo request_info;
  std::string etag;
  std::optional<UtcTime> last_modified;
  std::optional<UtcTime> last_modified_ns;
  bool delete_marker = false;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string version_id;
  std::string website_redirect_location;
  std::string object_type;
  std::uint64_t hash_crc64ecma = 0;
  std::int64_t content_length = -1;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::optional<UtcTime> expires;
  std::optional<RestoreInfo> restore_info;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
  std::optional<StorageClass> storage_class;
  std::optional<ReplicationStatus> replication_status;
  std::int64_t tagging_count = 0;
  std::int64_t symlink_target_size = -1;
  std::string expiration;
  bool is_directory = false;
  std::map<std::string, std::string> meta;
};

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::object {

// The first value of a response header by name (ASCII case ignored), or none.
using HeaderLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// The first failure (a malformed date or number) ends it; nothing partial is
// returned.
KivResult<HeadObjectOutput> parse_object_headers_with(const HeaderLookup& lookup,
                                                      RequestInfo request_info,
                                                      std::map<std::string, std::string> meta);

template <class Headers>
KivResult<HeadObjectOutput> parse_object_headers(const Headers& headers, RequestInfo request_info,
                                                 std::map<std::string, std::string> meta) {
  return parse_object_headers_with(
      [&headers](std::string_view name) { return internal::first_header_value(headers, name); },
      std::move(request_info), std::move(meta));
}

}  // namespace orv_kiv_sdk::object
