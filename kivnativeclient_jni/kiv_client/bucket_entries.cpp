// Bucket entries: create (always a flat-namespace bucket), delete, head and the
// bucket type ("fns" or "hns").
#include <jni.h>

#include <memory>
#include <string>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/core_result.h"
#include "kivnativeclient_jni/kiv_client/entry_frame.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"
#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"
#include "kivnativeclient_jni/kiv_client/operation_maps.h"

namespace kiv = kivnativeclient_jni::kiv_client;

namespace {

// createBucket takes no type from Java, so this text is the one source of the type sent to the
// core client.
constexpr const char* kFlatBucketType = "fns";

// Holds what an entry needs for one call. The shared_ptr keeps the client alive until the call
// ends, even if the registry lets go of it meanwhile.
struct BucketCall {
  std::string bucket;
  std::shared_ptr<kivnativeclient_core::KivClient> client;
};

// The bucket name, then the client.
kiv::ArgResult<BucketCall> bucket_call(JNIEnv* env, jlong handle, jstring bucket) {
  // Each failure returns at once, so when the name and the handle are both bad, the error raised
  // is the one about the name.
  auto name = kiv::java_string_to_text(env, bucket, "bucket");
  if (!name) return std::unexpected(name.error());
  auto client = kiv::lookup_client(handle);
  if (!client) return std::unexpected(client.error());
  return BucketCall{std::move(*name), std::move(*client)};
}

}  // namespace

// The lambda reports failure through its ArgResult, and run_void_entry turns that into the Java
// exception. There is no return value, so Java learns of a failed create from the exception alone.
extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_createBucket(JNIEnv* env, jclass,
                                                                            jlong handle,
                                                                            jstring bucket) {
  kiv::run_void_entry(env, [&]() -> kiv::ArgResult<void> {
    auto call = bucket_call(env, handle, bucket);
    if (!call) return std::unexpected(call.error());
    // discard_core drops the value of a successful create but keeps an error. The name can be
    // moved out because call is not used again.
    return kiv::discard_core(call->client->create_bucket(std::move(call->bucket), kFlatBucketType));
  });
}

// Takes the same path as createBucket: a bad name or handle ends the call before the core client
// is reached.
extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_deleteBucket(JNIEnv* env, jclass,
                                                                            jlong handle,
                                                                            jstring bucket) {
  kiv::run_void_entry(env, [&]() -> kiv::ArgResult<void> {
    auto call = bucket_call(env, handle, bucket);
    if (!call) return std::unexpected(call.error());
    return kiv::discard_core(call->client->delete_bucket(std::move(call->bucket)));
  });
}

// Runs in two stages that can each fail: the core request, then the building of the Java map from
// its answer.
extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_headBucket(JNIEnv* env, jclass,
                                                                          jlong handle,
                                                                          jstring bucket) {
  // The null jobject is what Java receives when the lambda fails, alongside the raised exception.
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto call = bucket_call(env, handle, bucket);
    if (!call) return std::unexpected(call.error());
    auto head = kiv::from_core(call->client->head_bucket(std::move(call->bucket)));
    if (!head) return std::unexpected(head.error());
    return kiv::build_head_bucket_map(env, *head);
  });
}

// Returns the bucket type as text, so a flat bucket gives "fns" and a hierarchical one "hns".
extern "C" JNIEXPORT jstring JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getBucketType(JNIEnv* env, jclass,
                                                                             jlong handle,
                                                                             jstring bucket) {
  return kiv::run_entry(env, jstring{nullptr}, [&]() -> kiv::ArgResult<jstring> {
    auto call = bucket_call(env, handle, bucket);
    if (!call) return std::unexpected(call.error());
    auto type = kiv::from_core(call->client->get_bucket_type(std::move(call->bucket)));
    if (!type) return std::unexpected(type.error());
    auto text = kiv::new_java_string(env, orv_kiv_sdk::to_text(type->bucket_type));
    // Making the Java string can fail too, and with a different error type, so it is converted
    // before it can leave the lambda.
    if (!text) return std::unexpected(kiv::NativeErrorInfo::from_jni_error(text.error()));
    return *text;
  });
}
