// The result maps every entry point answers with: fixed camelCase keys, absent
// values left out, checksums as unsigned decimal texts beside a presence flag,
// times as RFC 3339 texts in UTC ending in +00:00, request keys last.
#pragma once

#include <jni.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kiv_sdk/error.h"
#include "platform/time/utc_time.h"

namespace kivnativeclient_jni::kiv_client {

// What the object, version and delete-marker maps take of the core's records.
struct ObjectFields {
  std::string_view bucket;
  std::string_view key;
  std::string_view etag;
  std::string_view object_type;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
  std::optional<std::uint32_t> crc32c;
  std::optional<platform::time::UtcTime> last_modified;
  // The storage class's display text, when the record has one.
  std::optional<std::string_view> storage_class;
};

struct VersionFields {
  ObjectFields object;
  std::string_view version_id;
  bool is_latest = false;
};

struct DeleteMarkerFields {
  std::string_view bucket;
  std::string_view key;
  std::string_view version_id;
  std::optional<platform::time::UtcTime> last_modified;
  bool is_latest = false;
};

// A common prefix of a listing page, with the time when the service gives one.
struct PrefixFields {
  std::string_view prefix;
  std::optional<platform::time::UtcTime> last_modified;
};

struct RequestInfoFields {
  std::string_view request_id;
  std::int64_t status_code = 0;
};

struct ChecksumTexts {
  std::optional<std::string> crc64;
  std::optional<std::string> crc32c;
};

ChecksumTexts checksum_texts(std::uint64_t crc64, bool has_crc32c, std::uint32_t crc32c);

// "2024-05-06T07:08:09.120+00:00": fraction only when not zero, 3, 6 or 9 digits.
std::string format_utc_time(platform::time::UtcTime time);

// The same text on the stack, for the pages that format one time per record.
class UtcTimeText {
 public:
  explicit UtcTimeText(platform::time::UtcTime time);
  std::string_view view() const { return {chars_.data(), size_}; }

 private:
  // "+292277-12-31T23:59:59.999999999+00:00" is the longest.
  std::array<char, 48> chars_{};
  std::size_t size_ = 0;
};

KivResult<void> put_checksum_fields(JNIEnv* env, jobject map, const ChecksumTexts& texts);
KivResult<void> put_map_optional_string(JNIEnv* env, jobject map, std::string_view key,
                                        const std::optional<std::string_view>& value);
KivResult<void> put_request_info(JNIEnv* env, jobject map, const RequestInfoFields* info);

// The maps and lists are local references the caller owns. A list's maps are
// built with one method-cache read for the page, and the values that repeat
// from record to record (bucket, object type, storage class, time) become
// Java strings once while they repeat.
KivResult<jobject> build_object_map(JNIEnv* env, const ObjectFields& object,
                                    const RequestInfoFields* info);
KivResult<jobject> build_object_list(JNIEnv* env, const std::vector<ObjectFields>& objects);
KivResult<jobject> build_version_list(JNIEnv* env, const std::vector<VersionFields>& versions);
KivResult<jobject> build_delete_marker_list(JNIEnv* env,
                                            const std::vector<DeleteMarkerFields>& markers);
KivResult<jobject> build_prefix_list(JNIEnv* env, const std::vector<PrefixFields>& prefixes);
KivResult<jobject> build_common_prefix_list(
    JNIEnv* env, const std::optional<std::vector<std::string>>& prefixes);

}  // namespace kivnativeclient_jni::kiv_client
