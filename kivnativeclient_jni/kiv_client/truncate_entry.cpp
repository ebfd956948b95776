// The truncate entry: shortens an existing object to a new size.
#include <jni.h>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/core_result.h"
#include "kivnativeclient_jni/kiv_client/entry_frame.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"

namespace kiv = kivnativeclient_jni::kiv_client;

// Bucket and key are read before the handle is looked up, so when both are bad the caller learns
// of the argument first. Either failure returns before the core is called.
extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_truncate(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jlong file_id, jlong new_size) {
  kiv::run_void_entry(env, [&]() -> kiv::ArgResult<void> {
    auto path = kiv::read_bucket_and_key(env, bucket, key);
    if (!path) return std::unexpected(path.error());
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    // This entry does no range check of its own: file_id and new_size reach the core as Java
    // passed them.
    return kiv::from_core(
        (*client)->truncate(std::move(path->bucket), std::move(path->key), file_id, new_size));
  });
}
