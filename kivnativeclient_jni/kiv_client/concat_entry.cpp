// The concat entry: the sources' bytes appended, in order, to an existing
// target object; answers the target's object map without request information.
#include <jni.h>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/core_result.h"
#include "kivnativeclient_jni/kiv_client/entry_frame.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"
#include "kivnativeclient_jni/kiv_client/operation_maps.h"
#include "kivnativeclient_jni/kiv_client/result_maps.h"

namespace kiv = kivnativeclient_jni::kiv_client;

// All arguments are turned into native values before the handle is looked up, so a bad argument is
// reported ahead of a bad handle and nothing reaches the service until both are good.
extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_concat(JNIEnv* env, jclass,
                                                                      jlong handle, jstring bucket,
                                                                      jstring key,
                                                                      jobjectArray source_buckets,
                                                                      jobjectArray source_keys) {
  // On failure run_entry leaves a Java exception pending and returns this null.
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto target = kiv::read_bucket_and_key(env, bucket, key);
    if (!target) return std::unexpected(target.error());
    if (source_buckets == nullptr || source_keys == nullptr) {
      return std::unexpected(
          kiv::NativeErrorInfo::local("sourceBuckets and sourceKeys must not be null"));
    }
    // Equal lengths make every index below count valid in both arrays. Two empty arrays pass, and
    // concat then gets an empty source list.
    const jsize count = env->GetArrayLength(source_buckets);
    if (env->GetArrayLength(source_keys) != count) {
      return std::unexpected(
          kiv::NativeErrorInfo::local("sourceBuckets and sourceKeys must have equal lengths"));
    }
    std::vector<std::pair<std::string, std::string>> sources;
    for (jsize i = 0; i < count; ++i) {
      // The first source that cannot be read ends the call, before any request is made.
      auto source = kiv::read_concat_source(env, source_buckets, source_keys, i);
      if (!source) return std::unexpected(source.error());
      sources.emplace_back(std::move(source->bucket), std::move(source->key));
    }
    // The returned shared_ptr keeps the client object alive through the concat even if a destroy
    // on another thread removes its handle meanwhile.
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    auto object = kiv::from_core(
        (*client)->concat(std::move(target->bucket), std::move(target->key), std::move(sources)));
    if (!object) return std::unexpected(object.error());
    // The concat has already succeeded here, so an exception from building the map does not mean
    // the target is unchanged.
    auto map = kiv::build_object_map(env, kiv::object_fields_of(*object), nullptr);
    if (!map) return std::unexpected(kiv::NativeErrorInfo::from_kiv_error(map.error()));
    return *map;
  });
}
