// Operation options read from Java into the core's option records: write
// options (object or plain arguments), path options, delete options (accessors
// without "get"), user metadata and tag maps, the mkdir and symbolic-link option
// objects, the list and append-stream argument groups.
#pragma once

#include <jni.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kivnativeclient_core/options.h"
#include "kivnativeclient_core/uni_client.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"

namespace kivnativeclient_jni::kiv_client {

// The write options as read from Java, before they become a core WriteOptions.
struct JniWriteOptions {
  std::optional<std::string> content_type;
  std::optional<std::string> storage_class;
  std::optional<std::string> canned_acl;
  bool forbid_overwrite = false;
  bool operator==(const JniWriteOptions&) const = default;
};

// Null: "writeOptions must not be null". getContentType, getStorageClass
// (trimmed, blank absent), isForbidOverwrite, getCannedAcl (trimmed, validated).
ArgResult<JniWriteOptions> read_write_options(JNIEnv* env, jobject options);
// Plain arguments: null or empty absent, else unchanged; no canned ACL.
ArgResult<JniWriteOptions> write_options_from_arguments(JNIEnv* env, jstring content_type,
                                                        jstring storage_class,
                                                        jboolean forbid_overwrite);
kivnativeclient_core::WriteOptions to_write_options(JniWriteOptions options);

// Absent or blank: absent; one of the seven canned ACLs after trimming: that
// value; else "cannedAcl must be one of: private, public-read, ...".
ArgResult<std::optional<std::string>> validate_canned_acl(std::optional<std::string> value);

// The rebuild flag and an optional canned ACL (validated); no delete options.
ArgResult<kivnativeclient_core::PathOptions> read_path_options(JNIEnv* env, jboolean rebuild_parent,
                                                               jstring canned_acl);

// Null: "deleteOptions must not be null". deleteAllBatchSize, nativeRetryCount,
// retryIntervalMillis, deleteListMaxKeys, nativeRetryableCodes; then the checks
// of build_delete_options.
ArgResult<kivnativeclient_core::DeleteOptions> read_delete_options(JNIEnv* env, jobject options);
// Null array or element: "retryableCodes must not be null"; duplicates collapse.
ArgResult<std::set<std::string>> read_retryable_codes(JNIEnv* env, jobjectArray codes);
// Checks in order: batch size and interval, list max keys, retry count
// ("nativeRetryCount must be greater than or equal to zero").
ArgResult<kivnativeclient_core::DeleteOptions> build_delete_options(
    std::int32_t batch_size, std::int32_t retry_count, std::int64_t retry_interval_millis,
    std::set<std::string> retryable_codes, std::int32_t list_max_keys);

// A java.util.Map of String to String; null gives absent. Keys and values must
// be strings; an empty key fails with "userMetadata keys must not be empty".
ArgResult<std::optional<kivnativeclient_core::ObjectMeta>> read_user_metadata(JNIEnv* env,
                                                                              jobject map);
// Null gives the empty text; otherwise the object's toString.
ArgResult<std::string> java_object_text(JNIEnv* env, jobject object);
// A tag map: each key and value through java_object_text (null value: empty).
ArgResult<kivnativeclient_core::TextMap> read_tag_map(JNIEnv* env, jobject map);

struct MkdirArguments {
  BucketKey target;
  kivnativeclient_core::WriteOptions write_options;
  kivnativeclient_core::CheckExistsMode mode = kivnativeclient_core::CheckExistsMode::None;
  bool create_parents = false;
  std::optional<kivnativeclient_core::ObjectMeta> meta;
};
// Bucket and key ("bucket and folder must not be empty"), the write options of
// the options object, getCheckExistsMode, isCreateParents, getUserMetadata.
ArgResult<MkdirArguments> read_mkdir_arguments(JNIEnv* env, jstring bucket, jstring key,
                                               jobject options);

struct SymlinkArguments {
  BucketKey target;
  kivnativeclient_core::WriteOptions write_options;
  std::string target_bucket;
  std::string target_key;
  std::optional<kivnativeclient_core::ObjectMeta> meta;
};
// Non-empty bucket and key, the write options, getTargetBucket (null: empty),
// getTargetKey ("targetKey must not be null or empty"), getUserMetadata.
ArgResult<SymlinkArguments> read_symlink_arguments(JNIEnv* env, jstring bucket, jstring key,
                                                   jobject options);

// Either text empty: "bucket and key must not be empty" (no trimming).
ArgResult<BucketKey> read_bucket_and_key_non_empty(JNIEnv* env, jstring bucket, jstring key);

struct ListArguments {
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  std::string continuation_token;
  std::string start_after;
};
// The bucket is required; the four others give the empty text for null.
ArgResult<ListArguments> read_list_arguments(JNIEnv* env, jstring bucket, jstring prefix,
                                             jstring delimiter, jstring continuation_token,
                                             jstring start_after);

// What an append stream knows of the object it continues.
struct AppendArguments {
  std::string etag;
  std::int64_t size = 0;
  // The Java long's 64 bits, taken as the unsigned CRC-64.
  std::uint64_t crc64 = 0;
};
// "etag must not be null", then "size must be non-negative".
ArgResult<AppendArguments> read_append_arguments(JNIEnv* env, jstring etag, jlong size,
                                                 jlong crc64);

}  // namespace kivnativeclient_jni::kiv_client
