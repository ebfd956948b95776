// Symbolic-link entries: write a link object (its write options, target and user
// metadata from one Java options object) and read a link's target.
#include <jni.h>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/core_result.h"
#include "kivnativeclient_jni/kiv_client/entry_frame.h"
#include "kivnativeclient_jni/kiv_client/java_options.h"
#include "kivnativeclient_jni/kiv_client/operation_maps.h"

namespace kiv = kivnativeclient_jni::kiv_client;

// The steps run in a fixed order: Java arguments, then client, then the core call. With both a bad
// option and an unknown handle, the caller therefore hears about the option. Each failure leaves
// the lambda at once as an unexpected value, so nothing is written unless both earlier steps
// succeeded.
extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_putSymlink(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jobject symlink_options) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto link = kiv::read_symlink_arguments(env, bucket, key, symlink_options);
    if (!link) return std::unexpected(link.error());
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    // The call takes the texts, options and metadata out of link by move, so link must not be read
    // afterwards. The local client shares ownership and keeps the client alive until the call is
    // done, even if its handle is released meanwhile.
    auto written = kiv::from_core((*client)->put_symlink(
        std::move(link->target.bucket), std::move(link->target.key), std::move(link->target_bucket),
        std::move(link->target_key), std::move(link->write_options), std::move(link->meta)));
    if (!written) return std::unexpected(written.error());
    return kiv::build_request_info_map(env, *written);
  });
}

// Bucket and key go through read_bucket_and_key_non_empty, unlike in the tag entries, where empty
// texts are left to the core. As in the put, the names are checked before the handle is looked up.
extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getSymlink(JNIEnv* env, jclass,
                                                                          jlong handle,
                                                                          jstring bucket,
                                                                          jstring key) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto target = kiv::read_bucket_and_key_non_empty(env, bucket, key);
    if (!target) return std::unexpected(target.error());
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    auto link =
        kiv::from_core((*client)->get_symlink(std::move(target->bucket), std::move(target->key)));
    if (!link) return std::unexpected(link.error());
    return kiv::build_symlink_map(env, *link);
  });
}
