// The single-object entries: head, file status, put, append, delete, batch
// delete, copy, rename within a bucket and the ranged read into a byte array.
#include <jni.h>

#include <fmt/format.h>
#include <charconv>

#include <string_view>
#include <utility>
#include <vector>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/core_result.h"
#include "kivnativeclient_jni/kiv_client/entry_frame.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"
#include "kivnativeclient_jni/kiv_client/java_options.h"
#include "kivnativeclient_jni/kiv_client/local_ref.h"
#include "kivnativeclient_jni/kiv_client/map_fill.h"
#include "kivnativeclient_jni/kiv_client/object_range_read.h"
#include "kivnativeclient_jni/kiv_client/object_writes.h"
#include "kivnativeclient_jni/kiv_client/operation_maps.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

namespace core = kivnativeclient_core;

// Bucket and key, then the client: the first steps of the read entries.
struct Target {
  // Owned copies of the Java strings, so later steps can move them into the client call without
  // touching JNI again.
  BucketKey names;
  // Shared ownership keeps the client alive for the whole call, even if other owners let go of it
  // meanwhile.
  std::shared_ptr<core::KivClient> client;
};

// Arguments are read before the handle is looked up, so a call with both a bad key and a bad
// handle reports the key. Either failure returns before any request is sent.
ArgResult<Target> read_target(JNIEnv* env, jlong handle, jstring bucket, jstring key) {
  auto names = read_bucket_and_key(env, bucket, key);
  if (!names) return std::unexpected(names.error());
  auto client = lookup_client(handle);
  if (!client) return std::unexpected(client.error());
  return Target{std::move(*names), std::move(*client)};
}

// One leading "+", then digits within 64 bits; written back as plain decimal.
ArgResult<std::optional<std::string>> normalized_crc64_text(std::string_view text) {
  // An absent checksum is not an error: empty text gives an empty optional, while a lone "+" is
  // rejected below.
  if (text.empty()) return std::optional<std::string>();
  std::string_view digits = text;
  // Only one sign is removed. "+0012" leaves "0012" and becomes 12, but "++5" leaves "+5", which
  // the digit test refuses.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  // Checking the characters first rejects signs, spaces and hex letters, and keeps an empty range
  // away from the parser.
  bool valid = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (valid) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits alone are not enough, since the number may exceed 64 bits: 18446744073709551615
    // passes, and 18446744073709551616 fails with an out-of-range code. The end check demands that
    // the whole text was used.
    valid = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (!valid)
    return std::unexpected(NativeErrorInfo::local(
        fmt::format("checksum crc64 must be an unsigned decimal value: {}", text)));
  return std::optional<std::string>(u64_decimal_text(value));
}

// Both checksums are parsed before the map is begun, so malformed checksum text fails the whole
// status call instead of giving a map with a doubtful entry. The raw crc32 text still goes into
// the map unchanged beside the parsed forms.
ArgResult<jobject> build_file_status_map(JNIEnv* env, const core::UniGetFileStatusOutput& status) {
  auto crc64 = normalized_crc64_text(status.crc64);
  if (!crc64) return std::unexpected(crc64.error());
  // The backend's normalised CRC-32 text is the object's CRC-32C.
  auto crc32c = parse_crc32c_text(status.normalized_crc32.value_or(std::string()));
  if (!crc32c) return std::unexpected(crc32c.error());
  std::optional<std::string> crc32c_text;
  // The first dereference opens the successful result and the second the optional inside it. When
  // that optional is empty, crc32c_text stays empty too.
  if (*crc32c) crc32c_text = u32_decimal_text(**crc32c);
  return MapFill(env)
      .text("key", status.key)
      .number("size", status.size)
      .text("etag", status.etag)
      .text("crc32", status.crc32)
      .checksums(ChecksumTexts{std::move(*crc64), std::move(crc32c_text)})
      .text("objectType", status.object_type)
      .last_modified(status.last_modified)
      .request_info(status.request_info)
      .finish();
}

// Keys that could not be deleted are data here, not a failure: they become rows of errorKeys with
// their code and message. A Java caller must therefore inspect that list even when no exception
// was raised.
ArgResult<jobject> build_delete_multi_map(JNIEnv* env,
                                          const core::UniDeleteMultiObjectsOutput& result) {
  // Each deleted entry becomes its own map inside the list, and the lambda only adds that entry's
  // fields.
  auto deleted = build_list_of_maps(
      env, result.deleted, [](MapFill& map, const core::UniDeletedObject& entry) {
        map.text("key", entry.key).flag("deleteMarker", entry.delete_marker);
      });
  auto errors =
      build_list_of_maps(env, result.errors, [](MapFill& map, const core::UniDeleteError& entry) {
        map.text("key", entry.key).text("code", entry.code).text("message", entry.message);
      });
  return MapFill(env)
      .object("deletedKeys", std::move(deleted))
      .object("errorKeys", std::move(errors))
      .request_info(result.request_info)
      .finish();
}

// Shared by both delete entries. The plain one passes JNI_FALSE and a null canned_acl, so a null
// there has to stay acceptable to read_path_options.
ArgResult<void> delete_object(JNIEnv* env, jlong handle, jstring bucket, jstring key,
                              jboolean rebuild_parent, jstring canned_acl) {
  auto names = read_bucket_and_key(env, bucket, key);
  if (!names) return std::unexpected(names.error());
  // Options are read between the names and the handle, so an options failure is reported ahead of
  // an unknown handle.
  auto options = read_path_options(env, rebuild_parent, canned_acl);
  if (!options) return std::unexpected(options.error());
  auto client = lookup_client(handle);
  if (!client) return std::unexpected(client.error());
  // Java gets no value from a delete, so the successful output is dropped and only a failure
  // travels on.
  return discard_core((*client)->delete_object(std::move(names->bucket), std::move(names->key),
                                               false, std::move(*options)));
}

// A negative length means up to the end of the object, and a range that holds nothing gives an
// empty array, not null. The result is one Java array, so the whole range is held in memory.
ArgResult<jbyteArray> read_range(JNIEnv* env, jlong handle, jstring bucket, jstring key,
                                 jlong offset, jlong length) {
  auto target = read_target(env, handle, bucket, key);
  if (!target) return std::unexpected(target.error());
  auto& names = target->names;
  const auto& client = target->client;
  // Tested after the target is read, so a bad handle or name is reported before a negative offset.
  if (offset < 0) return std::unexpected(NativeErrorInfo::local("offset must be non-negative"));
  if (length < 0) {
    // Bucket and key are copied here, not moved, because the read below needs them again.
    auto head = from_core(client->head_object(names.bucket, names.key, std::nullopt));
    if (!head) return std::unexpected(head.error());
    // For a size of 100 and an offset of 40 this gives 60. At offset 120 it gives -20, which the
    // next test turns into an empty array. The size is a snapshot: bytes added to the object after
    // this request are not read.
    length = head->object.size - offset;
  }
  // read_object_range needs a length of at least 1, so this guard must come before it. An explicit
  // length of 0 returns here without any request, though the names and the handle have been
  // checked already.
  if (length <= 0) return new_java_byte_array(env, {});
  auto data = from_core(
      read_object_range(client, std::move(names.bucket), std::move(names.key), offset, length));
  if (!data) return std::unexpected(data.error());
  return new_java_byte_array(env, *data);
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client

using namespace kivnativeclient_jni::kiv_client;

// The JVM finds such a function by its exported name, which spells out the Java package, class and
// method, so renaming either side alone breaks the link at the first call.
extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_headObject(JNIEnv* env, jclass,
                                                                          jlong handle,
                                                                          jstring bucket,
                                                                          jstring key) {
  // The null is what Java receives on failure, together with the raised exception. The lambda's
  // return type must be written out, because its returns have different types and could not be
  // deduced.
  return run_entry(env, jobject{nullptr}, [&]() -> ArgResult<jobject> {
    auto target = read_target(env, handle, bucket, key);
    if (!target) return std::unexpected(target.error());
    // The names are used once, so they can be moved, unlike in read_range, where the head request
    // is followed by a read.
    auto head = from_core(target->client->head_object(std::move(target->names.bucket),
                                                      std::move(target->names.key), std::nullopt));
    if (!head) return std::unexpected(head.error());
    // The map builder receives this by pointer, so it has to live until that call returns.
    const RequestInfoFields info{head->request_info.request_id, head->request_info.status_code};
    auto map = build_object_map(env, object_fields_of(head->object), &info);
    // The map builder fails with a KivError, while the entry needs a NativeErrorInfo, so the error
    // is converted here. Results of from_core already carry the right type.
    if (!map) return std::unexpected(NativeErrorInfo::from_kiv_error_owned(std::move(map.error())));
    return *map;
  });
}

extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getFileStatus(JNIEnv* env, jclass,
                                                                             jlong handle,
                                                                             jstring bucket,
                                                                             jstring key) {
  return run_entry(env, jobject{nullptr}, [&]() -> ArgResult<jobject> {
    auto target = read_target(env, handle, bucket, key);
    if (!target) return std::unexpected(target.error());
    auto status = from_core(target->client->get_file_status(std::move(target->names.bucket),
                                                            std::move(target->names.key)));
    if (!status) return std::unexpected(status.error());
    // A checksum that cannot be parsed surfaces here as a local failure, although the request
    // itself succeeded.
    return build_file_status_map(env, *status);
  });
}

// Differs from putObjectV2 only in where the options come from: separate arguments here, one Java
// object there. Both end in run_put_object, so a change to the write itself belongs there.
extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_putObject(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jbyteArray data,
    jstring content_type, jstring storage_class, jboolean forbid_overwrite) {
  return run_entry(env, jobject{nullptr}, [&]() -> ArgResult<jobject> {
    // Options are decoded first, so an options failure returns before run_put_object is given the
    // handle, names or data.
    auto options = write_options_from_arguments(env, content_type, storage_class, forbid_overwrite);
    if (!options) return std::unexpected(options.error());
    return run_put_object(env, handle, bucket, key, data, to_write_options(std::move(*options)));
  });
}

extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_putObjectV2(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jbyteArray data,
    jobject write_options) {
  return run_entry(env, jobject{nullptr}, [&]() -> ArgResult<jobject> {
    // Fields are read out of the Java object into C++ values here; to_write_options then works on
    // those without env.
    auto options = read_write_options(env, write_options);
    if (!options) return std::unexpected(options.error());
    return run_put_object(env, handle, bucket, key, data, to_write_options(std::move(*options)));
  });
}

// The offset and the checksum each come with a flag, because a jlong has no value left over to
// mean absent. An offset of 0 with its flag set is therefore different from no offset.
extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_appendObject(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jbyteArray data,
    jboolean has_offset, jlong offset, jboolean has_pre_hash_crc64, jlong pre_hash_crc64,
    jstring content_type, jstring storage_class, jboolean forbid_overwrite) {
  return run_entry(env, jobject{nullptr}, [&]() -> ArgResult<jobject> {
    auto options = write_options_from_arguments(env, content_type, storage_class, forbid_overwrite);
    if (!options) return std::unexpected(options.error());
    return run_append_object(env, handle, bucket, key, data,
                             AppendPosition{has_offset, offset, has_pre_hash_crc64, pre_hash_crc64},
                             to_write_options(std::move(*options)));
  });
}

extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_appendObjectV2(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jbyteArray data,
    jboolean has_offset, jlong offset, jboolean has_pre_hash_crc64, jlong pre_hash_crc64,
    jobject write_options) {
  return run_entry(env, jobject{nullptr}, [&]() -> ArgResult<jobject> {
    auto options = read_write_options(env, write_options);
    if (!options) return std::unexpected(options.error());
    return run_append_object(env, handle, bucket, key, data,
                             AppendPosition{has_offset, offset, has_pre_hash_crc64, pre_hash_crc64},
                             to_write_options(std::move(*options)));
  });
}

extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_deleteObject(JNIEnv* env, jclass,
                                                                            jlong handle,
                                                                            jstring bucket,
                                                                            jstring key) {
  run_void_entry(env,
                 [&]() { return delete_object(env, handle, bucket, key, JNI_FALSE, nullptr); });
}

extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_deleteObjectWithOptions(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jboolean rebuild_parent,
    jstring canned_acl) {
  run_void_entry(
      env, [&]() { return delete_object(env, handle, bucket, key, rebuild_parent, canned_acl); });
}

extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_deleteMultiObjects(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jobjectArray keys) {
  return run_entry(env, jobject{nullptr}, [&]() -> ArgResult<jobject> {
    // Bucket, key list and handle are checked in this order, and nothing is sent until all three
    // are good.
    auto bucket_text = java_string_to_text(env, bucket, "bucket");
    if (!bucket_text) return std::unexpected(bucket_text.error());
    auto key_texts = read_string_array(env, keys, "keys");
    if (!key_texts) return std::unexpected(key_texts.error());
    auto client = lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    auto deleted =
        from_core((*client)->delete_multi_objects(std::move(*bucket_text), std::move(*key_texts)));
    // Only a failure of the request as a whole raises an exception; failures of single keys pass
    // on into the map.
    if (!deleted) return std::unexpected(deleted.error());
    return build_delete_multi_map(env, *deleted);
  });
}

extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_copyObject(
    JNIEnv* env, jclass, jlong handle, jstring src_bucket, jstring src_key, jstring dst_bucket,
    jstring dst_key, jboolean forbid_overwrite) {
  return run_entry(env, jobject{nullptr}, [&]() -> ArgResult<jobject> {
    JniWriteOptions options;
    // This is the one option the short form offers; the rest keep the defaults of JniWriteOptions.
    // Comparing with JNI_FALSE makes any nonzero jboolean count as true.
    options.forbid_overwrite = forbid_overwrite != JNI_FALSE;
    return run_copy_object(env, handle, src_bucket, src_key, dst_bucket, dst_key,
                           to_write_options(std::move(options)));
  });
}

extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_copyObjectV2(
    JNIEnv* env, jclass, jlong handle, jstring src_bucket, jstring src_key, jstring dst_bucket,
    jstring dst_key, jobject write_options) {
  return run_entry(env, jobject{nullptr}, [&]() -> ArgResult<jobject> {
    // The options are read before source and destination are passed on, so an options failure wins
    // over a bad name.
    auto options = read_write_options(env, write_options);
    if (!options) return std::unexpected(options.error());
    return run_copy_object(env, handle, src_bucket, src_key, dst_bucket, dst_key,
                           to_write_options(std::move(*options)));
  });
}

extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_renameObject(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring src_key, jstring dst_key,
    jboolean recursive_mkdir, jboolean forbid_overwrite) {
  // There is a single bucket argument, so source and destination always share it. All three texts
  // are converted before the client is looked up, and the first bad one ends the call.
  run_void_entry(env, [&]() -> ArgResult<void> {
    auto bucket_text = java_string_to_text(env, bucket, "bucket");
    if (!bucket_text) return std::unexpected(bucket_text.error());
    auto src = java_string_to_text(env, src_key, "srcKey");
    if (!src) return std::unexpected(src.error());
    auto dst = java_string_to_text(env, dst_key, "dstKey");
    if (!dst) return std::unexpected(dst.error());
    auto client = lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    // Nothing is returned to Java on success, so a normal return without an exception is the only
    // sign that the rename was done.
    return discard_core((*client)->rename_object(std::move(*bucket_text), std::move(*src),
                                                 std::move(*dst), recursive_mkdir != JNI_FALSE,
                                                 forbid_overwrite != JNI_FALSE));
  });
}

extern "C" JNIEXPORT jbyteArray JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_readObjectRange(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jlong offset, jlong length) {
  // A null array comes only with a raised exception; an empty range gives a real array of length
  // 0.
  return run_entry(env, jbyteArray{nullptr},
                   [&]() { return read_range(env, handle, bucket, key, offset, length); });
}
