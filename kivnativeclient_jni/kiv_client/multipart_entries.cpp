// Multipart upload entries: start an upload (write options as plain arguments or
// an options object), upload parts from a byte array, a local file or a range of
// another object, complete and abort. Every argument is read and checked before
// the client is looked up.
#include <jni.h>

#include <fmt/format.h>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/core_result.h"
#include "kivnativeclient_jni/kiv_client/entry_frame.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"
#include "kivnativeclient_jni/kiv_client/java_options.h"
#include "kivnativeclient_jni/kiv_client/operation_maps.h"
#include "kivnativeclient_jni/kiv_client/part_file_check.h"
#include "kivnativeclient_jni/kiv_client/upload_part_result.h"

namespace kiv = kivnativeclient_jni::kiv_client;
namespace core = kivnativeclient_core;

namespace {

// The start both create entries share once their options are read.
kiv::ArgResult<jobject> create_multipart_upload(JNIEnv* env, jlong handle, jstring bucket,
                                                jstring key,
                                                kiv::ArgResult<kiv::JniWriteOptions> options) {
  // The caller has already read the options when this runs, so an options failure is reported
  // ahead of a bad bucket or key. The options arrive by value, which is why they can be moved into
  // the client call below.
  if (!options) return std::unexpected(options.error());
  auto target = kiv::read_bucket_and_key(env, bucket, key);
  if (!target) return std::unexpected(target.error());
  auto client = kiv::lookup_client(handle);
  if (!client) return std::unexpected(client.error());
  auto created = kiv::from_core(
      (*client)->create_multipart_upload(std::move(target->bucket), std::move(target->key),
                                         kiv::to_write_options(std::move(*options)), std::nullopt));
  if (!created) return std::unexpected(created.error());
  return kiv::build_upload_id_map(env, *created);
}

// The part numbers copied once, then each etag in index order.
kiv::ArgResult<std::vector<core::UniCompletedPart>> read_completed_parts(JNIEnv* env,
                                                                         jintArray part_numbers,
                                                                         jobjectArray etags) {
  // JNI array functions must not be given a null array, so this test has to come before the first
  // length call.
  if (part_numbers == nullptr || etags == nullptr) {
    return std::unexpected(kiv::NativeErrorInfo::local("partNumbers and etags must not be null"));
  }
  const jsize count = env->GetArrayLength(part_numbers);
  // With an exception pending, most JNI calls are not allowed, so each array call is checked
  // before the next one is made.
  if (auto checked = kiv::check_exception(env); !checked) {
    return std::unexpected(kiv::NativeErrorInfo::from_jni_error(checked.error()));
  }
  const jsize etag_count = env->GetArrayLength(etags);
  if (auto checked = kiv::check_exception(env); !checked) {
    return std::unexpected(kiv::NativeErrorInfo::from_jni_error(checked.error()));
  }
  // The two arrays are parallel: entry i of one belongs to entry i of the other. Two numbers with
  // three etags are refused here, and the loop at the end relies on that when it indexes the etags
  // by the position of the number.
  if (count != etag_count) {
    return std::unexpected(kiv::NativeErrorInfo::local("partNumbers and etags length mismatch"));
  }
  std::vector<jint> numbers(static_cast<std::size_t>(count));
  // Empty arrays skip the copy and lead to an empty part list, which is returned as a success and
  // left to the client to judge.
  if (count > 0) {
    env->GetIntArrayRegion(part_numbers, 0, count, numbers.data());
    if (auto checked = kiv::check_exception(env); !checked) {
      return std::unexpected(kiv::NativeErrorInfo::from_jni_error(checked.error()));
    }
  }
  auto etag_texts = kiv::read_string_array(env, etags, "etag");
  if (!etag_texts) return std::unexpected(etag_texts.error());
  std::vector<core::UniCompletedPart> parts;
  parts.reserve(numbers.size());
  // Parts keep the order of the Java arrays; nothing is sorted or merged here. Numbers {1, 4} with
  // etags {a, b} become (1, a), (4, b). Each etag is moved out of its vector, which is not used
  // again.
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    parts.push_back({.part_number = numbers[i], .etag = std::move((*etag_texts)[i])});
  }
  return parts;
}

}  // namespace

// The plain arguments are turned into the same write options that the V2 entry reads from an
// object, so both share one path from there on. The null jobject given to run_entry is what Java
// receives when the lambda returns an error.
extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_createMultipartUpload(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jstring content_type,
    jstring storage_class, jboolean forbid_overwrite) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    return create_multipart_upload(
        env, handle, bucket, key,
        kiv::write_options_from_arguments(env, content_type, storage_class, forbid_overwrite));
  });
}

// Differs from the entry above only in where the options come from; a change to how an upload
// starts belongs in the shared helper, so that both entries follow it.
extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_createMultipartUploadV2(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jobject write_options) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    return create_multipart_upload(env, handle, bucket, key,
                                   kiv::read_write_options(env, write_options));
  });
}

// Sends one part whose content comes from a Java byte array. The array is read into native memory
// before the client is looked up, so a failed read never reaches the client.
extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_uploadPart(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jstring upload_id,
    jint part_number, jbyteArray data) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto target = kiv::read_upload_target(env, bucket, key, upload_id);
    if (!target) return std::unexpected(target.error());
    auto body = kiv::read_byte_array(env, data);
    if (!body) return std::unexpected(body.error());
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    // The length must be taken before the call, because the body is moved in the same argument
    // list and the order in which arguments are evaluated is not fixed. An absent body counts as
    // length 0, just like an empty array.
    const auto length = static_cast<std::int64_t>(*body ? (*body)->size() : 0);
    auto part = kiv::from_core((*client)->upload_part(
        std::move(target->bucket), std::move(target->key), std::move(target->upload_id),
        part_number, std::move(*body), length, std::nullopt));
    if (!part) return std::unexpected(part.error());
    return kiv::build_upload_part_result(env, *part);
  });
}

// Sends one part from a local file by handing the path to the client, so the content does not pass
// through a Java array. The caller states the length, and the same value goes to the file check
// and to the client.
extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_uploadPartFromFile(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jstring upload_id,
    jint part_number, jstring file_path, jlong length) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto target = kiv::read_upload_target(env, bucket, key, upload_id);
    if (!target) return std::unexpected(target.error());
    // A blank upload ID is turned down before the path is even read, so it is reported ahead of a
    // problem with the file.
    if (auto blank = kiv::check_not_blank(target->upload_id, "uploadId"); !blank) {
      return std::unexpected(blank.error());
    }
    auto path = kiv::java_string_to_text(env, file_path, "filePath");
    if (!path) return std::unexpected(path.error());
    // The check borrows the path, which is moved into the client call only afterwards. A part that
    // fails it returns its error without a client lookup or a request.
    if (auto file = kiv::check_part_file(*path, part_number, length); !file) {
      return std::unexpected(file.error());
    }
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    auto part = kiv::from_core((*client)->upload_part_from_file(
        std::move(target->bucket), std::move(target->key), std::move(target->upload_id),
        part_number, std::move(*path), length, std::nullopt, std::nullopt));
    if (!part) return std::unexpected(part.error());
    return kiv::build_upload_part_result(env, *part);
  });
}

// Copies a byte range of an existing object into a part of the upload. Errors surface in reading
// order: destination, then source, then upload ID, then client handle.
extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_uploadPartCopy(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jstring src_bucket,
    jstring src_key, jstring upload_id, jint part_number, jlong range_start, jlong range_end) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto target = kiv::read_bucket_and_key(env, bucket, key);
    if (!target) return std::unexpected(target.error());
    auto source = kiv::read_bucket_and_key(env, src_bucket, src_key);
    if (!source) return std::unexpected(source.error());
    auto upload = kiv::java_string_to_text(env, upload_id, "uploadId");
    if (!upload) return std::unexpected(upload.error());
    // Both ends of an HTTP byte range are inclusive, so range_end is the last byte copied, not one
    // past it: 2 and 5 give "bytes=2-5", which is four bytes.
    std::string range = fmt::format("bytes={}-{}", range_start, range_end);
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    auto part = kiv::from_core((*client)->upload_part_copy(
        std::move(target->bucket), std::move(target->key), std::move(source->bucket),
        std::move(source->key), std::move(*upload), part_number, std::move(range), std::nullopt,
        std::nullopt, std::nullopt));
    if (!part) return std::unexpected(part.error());
    return kiv::build_upload_part_copy_map(env, *part);
  });
}

// Joins the listed parts into the object. The part list and the condition are fully read first, so
// mismatched arrays or an unreadable etag end the call while the upload is still untouched.
extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_completeMultipartUpload(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jstring upload_id,
    jintArray part_numbers, jobjectArray etags, jboolean forbid_overwrite, jstring if_match) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto target = kiv::read_upload_target(env, bucket, key, upload_id);
    if (!target) return std::unexpected(target.error());
    auto parts = read_completed_parts(env, part_numbers, etags);
    if (!parts) return std::unexpected(parts.error());
    // if_match may be null, unlike the part arrays; completion then goes ahead without a condition
    // text.
    auto condition = kiv::optional_java_string_to_text(env, if_match);
    if (!condition) return std::unexpected(condition.error());
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    // jboolean is an unsigned byte, so comparing with JNI_FALSE treats every non-zero value as
    // true.
    auto completed = kiv::from_core((*client)->complete_multipart_upload(
        std::move(target->bucket), std::move(target->key), std::move(target->upload_id),
        std::move(*parts), forbid_overwrite != JNI_FALSE, std::move(*condition)));
    if (!completed) return std::unexpected(completed.error());
    return kiv::build_complete_upload_map(env, *completed);
  });
}

// Java gets no value from this entry, so a failure can show only through what run_void_entry does
// with the returned error. discard_core fits the client's result to ArgResult<void>, leaving no
// map to build.
extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_abortMultipartUpload(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jstring upload_id) {
  kiv::run_void_entry(env, [&]() -> kiv::ArgResult<void> {
    auto target = kiv::read_upload_target(env, bucket, key, upload_id);
    if (!target) return std::unexpected(target.error());
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    return kiv::discard_core((*client)->abort_multipart_upload(
        std::move(target->bucket), std::move(target->key), std::move(target->upload_id)));
  });
}
