// Object tag entries: put a tag set built from any Java map (keys and values by
// their toString texts), get the tags as a map of texts, delete them.
#include <jni.h>

#include <memory>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/core_result.h"
#include "kivnativeclient_jni/kiv_client/entry_frame.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"
#include "kivnativeclient_jni/kiv_client/java_options.h"
#include "kivnativeclient_jni/kiv_client/operation_maps.h"

namespace kiv = kivnativeclient_jni::kiv_client;

namespace {

// Owns everything a call needs once the Java arguments are read: the two names as C++ values and a
// share in the client, which keeps it alive while the call runs.
struct ObjectCall {
  kiv::BucketKey names;
  std::shared_ptr<kivnativeclient_core::KivClient> client;
};

// Bucket and key (empty texts are the core's matter), then the client.
kiv::ArgResult<ObjectCall> object_call(JNIEnv* env, jlong handle, jstring bucket, jstring key) {
  // Names are read before the handle is looked up, so a bad name is reported even when the handle
  // is unknown too.
  auto names = kiv::read_bucket_and_key(env, bucket, key);
  if (!names) return std::unexpected(names.error());
  auto client = kiv::lookup_client(handle);
  if (!client) return std::unexpected(client.error());
  return ObjectCall{std::move(*names), std::move(*client)};
}

}  // namespace

// Does the steps of object_call itself because the tag map has to be checked and read between the
// names and the client. Errors are thus reported in this order: bucket and key, null map, tag
// texts, handle.
extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_putObjectTags(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jobject tags) {
  kiv::run_void_entry(env, [&]() -> kiv::ArgResult<void> {
    auto names = kiv::read_bucket_and_key(env, bucket, key);
    if (!names) return std::unexpected(names.error());
    // Only a null map is refused. An empty one goes on to the core and replaces the object's tags
    // with none.
    if (tags == nullptr)
      return std::unexpected(kiv::NativeErrorInfo::local("map must not be null"));
    // The whole map is turned into C++ texts before the client is touched, so a failure on one
    // entry means that no tag is written.
    auto tag_set = kiv::read_tag_map(env, tags);
    if (!tag_set) return std::unexpected(tag_set.error());
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    // The Java method returns nothing, so only the failure of the core's result is passed on.
    return kiv::discard_core((*client)->put_object_tags(
        std::move(names->bucket), std::move(names->key), std::move(*tag_set)));
  });
}

// Moving the names out of call leaves call->client intact, and call itself lives until the lambda
// returns, so the client stays valid through the request and the building of the map.
extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getObjectTags(JNIEnv* env, jclass,
                                                                             jlong handle,
                                                                             jstring bucket,
                                                                             jstring key) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto call = object_call(env, handle, bucket, key);
    if (!call) return std::unexpected(call.error());
    auto tags = kiv::from_core(
        call->client->get_object_tags(std::move(call->names.bucket), std::move(call->names.key)));
    if (!tags) return std::unexpected(tags.error());
    return kiv::build_object_tags_map(env, *tags);
  });
}

// Shares its argument handling with the get but has no result map to build, so success is simply
// the absence of an error.
extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_deleteObjectTags(JNIEnv* env, jclass,
                                                                                jlong handle,
                                                                                jstring bucket,
                                                                                jstring key) {
  kiv::run_void_entry(env, [&]() -> kiv::ArgResult<void> {
    auto call = object_call(env, handle, bucket, key);
    if (!call) return std::unexpected(call.error());
    return kiv::discard_core(call->client->delete_object_tags(std::move(call->names.bucket),
                                                              std::move(call->names.key)));
  });
}
