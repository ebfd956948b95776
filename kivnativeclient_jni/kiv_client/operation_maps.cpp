/*
 * Turns the core's result records into Java maps by chaining calls on a MapFill and closing with
 * finish(), which gives the map or an error. Listings first build a Java list of entries and then
 * attach it under one key. Every map except the lookup one also carries the request keys.
 */
#include "kivnativeclient_jni/kiv_client/operation_maps.h"

#include "kivnativeclient_jni/kiv_client/core_result.h"
#include "kivnativeclient_jni/kiv_client/map_fill.h"

namespace kivnativeclient_jni::kiv_client {

using namespace kivnativeclient_core;

// Only the storage class needs converting, from an enum to text. When it is absent the field stays
// unset, and the object's map then has no storageClass key.
ObjectFields object_fields_of(const UniObject& object) {
  ObjectFields fields{.bucket = object.bucket,
                      .key = object.key,
                      .etag = object.etag,
                      .object_type = object.object_type,
                      .size = object.size,
                      .crc64 = object.crc64,
                      .crc32c = object.crc32c,
                      .last_modified = object.last_modified};
  if (object.storage_class) fields.storage_class = orv_kiv_sdk::to_text(*object.storage_class);
  return fields;
}

// Repeats the field mapping of object_fields_of for a separate record type, then wraps it with the
// version's id and latest mark. A field added to one mapping usually has to be added to the other.
VersionFields version_fields_of(const kivnativeclient_core::UniObjectVersion& v) {
  ObjectFields object{.bucket = v.bucket,
                      .key = v.key,
                      .etag = v.etag,
                      .object_type = v.object_type,
                      .size = v.size,
                      .crc64 = v.crc64,
                      .crc32c = v.crc32c,
                      .last_modified = v.last_modified};
  if (v.storage_class) object.storage_class = orv_kiv_sdk::to_text(*v.storage_class);
  return VersionFields{.object = object, .version_id = v.version_id, .is_latest = v.is_latest};
}

ArgResult<jobject> build_lookup_map(JNIEnv* env, const std::optional<PathStatus>& status) {
  // A path that was not found is a successful result here, not an error.
  if (!status) return MapFill(env).flag("found", false).finish();
  // The CRC-32C of a path arrives as text, unlike the number in a completed upload, so it has to
  // be parsed and can fail. For example "+0012" comes out as "12", while "x1" is refused. This
  // runs before the map is begun, so bad text never leaves a half-filled one.
  auto checksums =
      lookup_checksum_texts(status->is_file, status->crc64, status->crc32c.value_or(std::string()));
  if (!checksums) return std::unexpected(checksums.error());
  return MapFill(env)
      .flag("found", true)
      .text("bucket", status->bucket)
      .text("key", status->key)
      .text("etag", status->etag)
      .number("size", static_cast<std::int64_t>(status->size))
      .flag("isFile", status->is_file)
      .checksums(ChecksumTexts{checksums->crc64, checksums->crc32c})
      .last_modified(status->last_modified)
      .finish();
}

// The texts are entered as they are, so an empty creation date still gets its key.
ArgResult<jobject> build_head_bucket_map(JNIEnv* env, const UniHeadBucketOutput& bucket) {
  return MapFill(env)
      .text("name", bucket.name)
      .text("creationDate", bucket.creation_date)
      .text("azRedundancy", bucket.az_redundancy)
      .text("bucketType", bucket.bucket_type)
      .text("projectName", bucket.project_name)
      .request_info(bucket.request_info)
      .finish();
}

ArgResult<jobject> build_object_tags_map(JNIEnv* env, const UniGetObjectTagsOutput& tags) {
  // Tags get a map of their own, so a tag named "requestId" cannot collide with the request key of
  // that name. An object without tags gives an empty map, not a missing key.
  MapFill tag_map(env);
  for (const auto& [key, value] : tags.tags) tag_map.text(key, value);
  return MapFill(env).object("tags", tag_map.finish()).request_info(tags.request_info).finish();
}

ArgResult<jobject> build_request_info_map(JNIEnv* env, const UniRequestInfo& info) {
  return MapFill(env).request_info(info).finish();
}

// The time is optional: without one, the lastModified key is left out.
ArgResult<jobject> build_symlink_map(JNIEnv* env, const UniGetSymlinkOutput& link) {
  return MapFill(env)
      .text("targetBucket", link.target_bucket)
      .text("targetKey", link.target_key)
      .last_modified(link.last_modified)
      .request_info(link.request_info)
      .finish();
}

ArgResult<jobject> build_upload_id_map(JNIEnv* env, const UniCreateMultipartUploadOutput& upload) {
  return MapFill(env).text("uploadId", upload.upload_id).request_info(upload.request_info).finish();
}

// The part number reaches Java as a Long, not an Integer.
ArgResult<jobject> build_upload_part_copy_map(JNIEnv* env, const UniUploadPartCopyOutput& part) {
  return MapFill(env)
      .number("partNumber", part.part_number)
      .text("etag", part.etag)
      .request_info(part.request_info)
      .finish();
}

// The CRC-64 has no absent state here, so 0 is reported as a real checksum: hasCrc64 is true and
// crc64 is "0". The CRC-32C is optional and is split into a flag and a value.
ArgResult<jobject> build_complete_upload_map(JNIEnv* env,
                                             const UniCompleteMultipartUploadOutput& completed) {
  return MapFill(env)
      .text("etag", completed.etag)
      .checksums(checksum_texts(completed.crc64, completed.crc32c.has_value(),
                                completed.crc32c.value_or(0)))
      .request_info(completed.request_info)
      .finish();
}

ArgResult<jobject> build_list_objects_map(JNIEnv* env, const UniListObjectsOutput& page) {
  std::vector<ObjectFields> objects;
  objects.reserve(page.objects.size());
  // The collected fields are views into page, so page has to stay alive until the Java lists below
  // are built.
  for (const UniObject& object : page.objects) objects.push_back(object_fields_of(object));
  std::vector<PrefixFields> prefixes;
  prefixes.reserve(page.common_prefixes.size());
  for (const UniCommonPrefix& prefix : page.common_prefixes) {
    prefixes.push_back({.prefix = prefix.prefix, .last_modified = prefix.last_modified});
  }
  // from_core converts what the two list builders return into the result type used here. The lists
  // go to object() without a check at this point.
  return MapFill(env)
      .object("objects", from_core(build_object_list(env, objects)))
      .object("commonPrefixes", from_core(build_prefix_list(env, prefixes)))
      .flag("isTruncated", page.is_truncated)
      .text("nextContinuationToken", page.next_continuation_token)
      .request_info(page.request_info)
      .finish();
}

ArgResult<jobject> build_list_uploads_map(JNIEnv* env, const UniListMultipartUploadsOutput& page) {
  // The callback fills one map per upload. The key alone may not identify an upload, so the id
  // goes with it, and the next page is likewise marked by both a key and an id.
  auto uploads =
      build_list_of_maps(env, page.uploads, [](MapFill& map, const UniListedUpload& upload) {
        map.text("key", upload.key).text("uploadId", upload.upload_id);
      });
  return MapFill(env)
      .object("uploads", std::move(uploads))
      .text("nextKeyMarker", page.next_key_marker)
      .text("nextUploadIdMarker", page.next_upload_id_marker)
      .flag("isTruncated", page.is_truncated)
      .request_info(page.request_info)
      .finish();
}

}  // namespace kivnativeclient_jni::kiv_client
