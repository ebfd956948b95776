// The result maps of the lookup, bucket, tag, symbolic-link, multipart and
// listing entries, built from the core's result records.
#pragma once

#include <jni.h>

#include <optional>
#include <vector>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/uni_client.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"
#include "kivnativeclient_jni/kiv_client/result_maps.h"

namespace kivnativeclient_jni::kiv_client {

// A view of the object record for the object-map builders (valid while it lives).
ObjectFields object_fields_of(const kivnativeclient_core::UniObject& object);
VersionFields version_fields_of(const kivnativeclient_core::UniObjectVersion& version);

// {"found": false}, or "found" true with the path's description.
ArgResult<jobject> build_lookup_map(JNIEnv* env,
                                    const std::optional<kivnativeclient_core::PathStatus>& status);
ArgResult<jobject> build_head_bucket_map(JNIEnv* env,
                                         const kivnativeclient_core::UniHeadBucketOutput& bucket);
// "tags" (a HashMap of texts) and the request keys.
ArgResult<jobject> build_object_tags_map(JNIEnv* env,
                                         const kivnativeclient_core::UniGetObjectTagsOutput& tags);
// Only the request keys.
ArgResult<jobject> build_request_info_map(JNIEnv* env,
                                          const kivnativeclient_core::UniRequestInfo& info);
ArgResult<jobject> build_symlink_map(JNIEnv* env,
                                     const kivnativeclient_core::UniGetSymlinkOutput& link);
ArgResult<jobject> build_upload_id_map(
    JNIEnv* env, const kivnativeclient_core::UniCreateMultipartUploadOutput& upload);
ArgResult<jobject> build_upload_part_copy_map(
    JNIEnv* env, const kivnativeclient_core::UniUploadPartCopyOutput& part);
ArgResult<jobject> build_complete_upload_map(
    JNIEnv* env, const kivnativeclient_core::UniCompleteMultipartUploadOutput& completed);
// "objects", "commonPrefixes" (each prefix with its time when it has one),
// "isTruncated", "nextContinuationToken" and the request keys.
ArgResult<jobject> build_list_objects_map(JNIEnv* env,
                                          const kivnativeclient_core::UniListObjectsOutput& page);
ArgResult<jobject> build_list_uploads_map(
    JNIEnv* env, const kivnativeclient_core::UniListMultipartUploadsOutput& page);

}  // namespace kivnativeclient_jni::kiv_client
