// One page of a listing per call: objects and common prefixes under a prefix,
// or the unfinished multipart uploads of a bucket. Null optional texts are sent
// as empty texts; page sizes pass unchecked (negative leaves the size out).
#include <jni.h>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/core_result.h"
#include "kivnativeclient_jni/kiv_client/entry_frame.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"
#include "kivnativeclient_jni/kiv_client/java_options.h"
#include "kivnativeclient_jni/kiv_client/operation_maps.h"

namespace kiv = kivnativeclient_jni::kiv_client;

namespace {

// Turns null into the empty text, so the core calls below get plain strings. A text that is
// present but cannot be converted is still an error and does not become empty.
kiv::ArgResult<std::string> text_or_empty(JNIEnv* env, jstring value) {
  auto text = kiv::optional_java_string_to_text(env, value);
  if (!text) return std::unexpected(text.error());
  return std::move(*text).value_or(std::string());
}

// Owned copies of the Java texts, which listMultipartUploads moves one by one into the core call.
struct UploadListArguments {
  std::string bucket;
  std::string prefix;
  std::string key_marker;
  std::string upload_id_marker;
};

// Stops at the first text that fails, in the order bucket, prefix, key marker, upload id marker.
// The bucket is the one text that may not be null.
kiv::ArgResult<UploadListArguments> read_upload_list_arguments(JNIEnv* env, jstring bucket,
                                                               jstring prefix, jstring key_marker,
                                                               jstring upload_id_marker) {
  UploadListArguments arguments;
  auto name = kiv::java_string_to_text(env, bucket, "bucket");
  if (!name) return std::unexpected(name.error());
  arguments.bucket = std::move(*name);
  // Each pair joins a Java string to the address of the field it fills, so one loop serves the
  // three optional texts. The pairs are copied per step, but the pointer still leads to the field
  // in arguments.
  for (auto [value, text] :
       {std::pair{prefix, &arguments.prefix}, std::pair{key_marker, &arguments.key_marker},
        std::pair{upload_id_marker, &arguments.upload_id_marker}}) {
    auto read = text_or_empty(env, value);
    if (!read) return std::unexpected(read.error());
    *text = std::move(*read);
  }
  return arguments;
}

}  // namespace

extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_listObjects(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring prefix, jint max_keys,
    jstring delimiter, jstring continuation_token, jstring start_after) {
  // Arguments are read before the handle is looked up, so a null bucket is reported even when the
  // handle is unknown as well.
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto arguments =
        kiv::read_list_arguments(env, bucket, prefix, delimiter, continuation_token, start_after);
    if (!arguments) return std::unexpected(arguments.error());
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    // The closing false is the list_meta argument of the core call. The texts are moved, so
    // arguments must not be read after this.
    auto page = kiv::from_core((*client)->list_objects(
        std::move(arguments->bucket), std::move(arguments->prefix), max_keys,
        std::move(arguments->delimiter), std::move(arguments->continuation_token),
        std::move(arguments->start_after), false));
    if (!page) return std::unexpected(page.error());
    // Reached only with a page in hand, so a failed request builds no Java map.
    return kiv::build_list_objects_map(env, *page);
  });
}

extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_listMultipartUploads(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring prefix, jstring key_marker,
    jstring upload_id_marker, jint max_uploads) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    // Same order as in listObjects: arguments first, then the client, then the request.
    auto arguments = read_upload_list_arguments(env, bucket, prefix, key_marker, upload_id_marker);
    if (!arguments) return std::unexpected(arguments.error());
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    // Both markers are sent on each call; for a first page, with null markers from Java, they go
    // out as empty texts.
    auto page = kiv::from_core((*client)->list_multipart_uploads(
        std::move(arguments->bucket), std::move(arguments->prefix),
        std::move(arguments->key_marker), std::move(arguments->upload_id_marker), max_uploads));
    if (!page) return std::unexpected(page.error());
    return kiv::build_list_uploads_map(env, *page);
  });
}
