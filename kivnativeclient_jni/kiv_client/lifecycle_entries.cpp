// The client life-cycle entries: the create family, credential refresh, close
// and destroy.
#include <jni.h>

#include <utility>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/quota_limiter.h"
#include "kivnativeclient_jni/kiv_client/client_config_reader.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/entry_frame.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

// Wraps a message as an error raised by the entry itself, as opposed to one carried over from the
// core client. The std::unexpected converts to whichever ArgResult the calling entry returns.
std::unexpected<NativeErrorInfo> local_failure(std::string message) {
  return std::unexpected(NativeErrorInfo::local(std::move(message)));
}

// The key pair shared by create and refreshCredential. A missing token is nullopt, which stays
// distinct from a token given as an empty text.
struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> security_token;
};

// "ak" and "sk" must not be null; a null token is absent, any other unchanged.
ArgResult<Credentials> read_credentials(JNIEnv* env, jstring ak, jstring sk,
                                        jstring security_token) {
  // The texts are read in parameter order and the first failure returns, so when both keys are
  // null the error is the one for ak.
  auto access_key = java_string_to_text(env, ak, "ak");
  if (!access_key) return std::unexpected(access_key.error());
  auto secret_key = java_string_to_text(env, sk, "sk");
  if (!secret_key) return std::unexpected(secret_key.error());
  // This reader takes no name because null is allowed here; what can still fail is the conversion
  // of a token that is present.
  auto token = optional_java_string_to_text(env, security_token);
  if (!token) return std::unexpected(token.error());
  return Credentials{std::move(*access_key), std::move(*secret_key), std::move(*token)};
}

// Common path of the createV2 entries: read the Java config, lay the separate arguments over it,
// then register the client and return its handle. An entry whose Java signature lacks an argument
// passes a fixed value: 0 for the server timeout, 3 for the retry count, nullopt for context or
// resources.
ArgResult<std::int64_t> create_client_v2(JNIEnv* env, jobject config, jlong server_timeout_secs,
                                         jint read_stream_retry_count,
                                         const std::optional<JniClientContext>& context,
                                         std::optional<WriteResources> resources) {
  auto read = read_client_config(env, config);
  if (!read) return std::unexpected(read.error());
  // These two arguments change the config that was just read, so they must be applied before
  // registration uses it. A rejected value returns here, with no client registered.
  if (auto applied = apply_create_arguments(*read, server_timeout_secs, read_stream_retry_count);
      !applied)
    return std::unexpected(applied.error());
  return register_new_client(*read, context, std::move(resources));
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client

using namespace kivnativeclient_jni::kiv_client;

// Builds the config from flat arguments instead of a Java config object, so it goes to
// register_new_client directly and bypasses create_client_v2.
extern "C" JNIEXPORT jlong JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_create(
    JNIEnv* env, jclass, jstring region, jstring endpoint, jstring ak, jstring sk,
    jstring security_token, jlong part_size, jint max_retry_count, jint max_prefetch_tasks,
    jint shared_prefetch_tasks, jboolean enable_crc, jint max_upload_part_tasks,
    jint shared_upload_part_tasks, jboolean dns_cache_async_refresh,
    jint max_upload_part_copy_tasks, jint shared_upload_part_copy_tasks,
    jlong connection_timeout_ms, jlong request_timeout_ms) {
  return run_entry(env, jlong{0}, [&]() -> ArgResult<jlong> {
    auto region_text = java_string_to_text(env, region, "region");
    if (!region_text) return std::unexpected(region_text.error());
    auto endpoint_text = java_string_to_text(env, endpoint, "endpoint");
    if (!endpoint_text) return std::unexpected(endpoint_text.error());
    auto credentials = read_credentials(env, ak, sk, security_token);
    if (!credentials) return std::unexpected(credentials.error());

    // Filled only after the strings have been read, so a failed conversion leaves nothing to undo.
    // Fields not set below keep the defaults of JniClientConfig.
    JniClientConfig config;
    config.backend_type = kivnativeclient_core::BackendType::OrvaneKiv;
    config.service_domain = EndpointSettings{std::move(*region_text), std::move(*endpoint_text)};
    // The kind is fixed because this entry takes no other form of login than a key pair with an
    // optional token.
    config.auth = JniAuth{.kind = JniAuthKind::AkSk,
                          .access_key = std::move(credentials->access_key),
                          .secret_key = std::move(credentials->secret_key),
                          .security_token = std::move(credentials->security_token)};
    auto& tuning = config.tuning;
    // The second argument of positive_or is the fallback, here 8 * 1024 * 1024 = 8388608. The part
    // size and the two timeouts get one; the retry and task counts are stored as they come, zero
    // and negative values included.
    tuning.part_size = positive_or(part_size, 8388608);
    tuning.max_retry_count = max_retry_count;
    tuning.max_prefetch_tasks = max_prefetch_tasks;
    tuning.shared_prefetch_tasks = shared_prefetch_tasks;
    // A jboolean is an integer type, so it is compared with JNI_FALSE: each non-zero value turns
    // the option on.
    tuning.enable_crc = enable_crc != JNI_FALSE;
    tuning.max_upload_part_tasks = max_upload_part_tasks;
    tuning.shared_upload_part_tasks = shared_upload_part_tasks;
    tuning.dns_cache_async_refresh = dns_cache_async_refresh != JNI_FALSE;
    tuning.max_upload_part_copy_tasks = max_upload_part_copy_tasks;
    tuning.shared_upload_part_copy_tasks = shared_upload_part_copy_tasks;
    // Both values are in milliseconds, so the fallbacks are 10 seconds to connect and 120 seconds
    // for a request.
    tuning.connection_timeout_ms = positive_or(connection_timeout_ms, 10000);
    tuning.request_timeout_ms = positive_or(request_timeout_ms, 120000);
    // The two nullopt values are the context and the write resources, neither of which this entry
    // can receive.
    return register_new_client(config, std::nullopt, std::nullopt);
  });
}

extern "C" JNIEXPORT jlong JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_createV2(JNIEnv* env, jclass,
                                                                        jobject config) {
  return run_entry(env, jlong{0}, [&]() -> ArgResult<jlong> {
    // The Java signature has only the config, so a server timeout of 0 and 3 read stream retries
    // stand in for the other arguments.
    return create_client_v2(env, config, 0, 3, std::nullopt, std::nullopt);
  });
}

extern "C" JNIEXPORT jlong JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_createV2WithDravikKivServerTimeout(
    JNIEnv* env, jclass, jobject config, jlong server_timeout_secs) {
  return run_entry(env, jlong{0}, [&]() -> ArgResult<jlong> {
    // Only the timeout comes from the caller. The 3 repeats the retry count used by createV2, so
    // the two must be changed together to stay alike.
    return create_client_v2(env, config, server_timeout_secs, 3, std::nullopt, std::nullopt);
  });
}

extern "C" JNIEXPORT jlong JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_createV2WithOptions(
    JNIEnv* env, jclass, jobject config, jlong server_timeout_secs, jint read_stream_retry_count) {
  return run_entry(env, jlong{0}, [&]() -> ArgResult<jlong> {
    return create_client_v2(env, config, server_timeout_secs, read_stream_retry_count, std::nullopt,
                            std::nullopt);
  });
}

extern "C" JNIEXPORT jlong JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_createV2WithContext(
    JNIEnv* env, jclass, jobject config, jlong server_timeout_secs, jint read_stream_retry_count,
    jobject context) {
  return run_entry(env, jlong{0}, [&]() -> ArgResult<jlong> {
    // The context is read ahead of the config, so when both are bad the error for the context is
    // the one returned.
    auto read = read_client_context(env, context);
    if (!read) return std::unexpected(read.error());
    return create_client_v2(env, config, server_timeout_secs, read_stream_retry_count, *read,
                            std::nullopt);
  });
}

extern "C" JNIEXPORT jlong JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_createV2WithWriteResources(
    JNIEnv* env, jclass, jobject config, jlong server_timeout_secs, jint read_stream_retry_count,
    jint worker_threads, jlong write_quota_bytes) {
  return run_entry(env, jlong{0}, [&]() -> ArgResult<jlong> {
    // Must come before the cast below: as an unsigned 64-bit number, a quota of -1 would turn into
    // 18446744073709551615. Zero passes for both values.
    if (worker_threads < 0 || write_quota_bytes < 0)
      return local_failure("workerThreads and writeQuotaBytes must be non-negative");
    // The limiter and the thread count travel together through create_client_v2 into
    // register_new_client. The other create entries pass nullopt in this place.
    WriteResources resources{
        kivnativeclient_core::QuotaLimiter::create(static_cast<std::uint64_t>(write_quota_bytes)),
        worker_threads};
    return create_client_v2(env, config, server_timeout_secs, read_stream_retry_count, std::nullopt,
                            std::move(resources));
  });
}

extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_refreshCredential(
    JNIEnv* env, jclass, jlong handle, jstring ak, jstring sk, jstring security_token) {
  run_void_entry(env, [&]() -> ArgResult<void> {
    // The credentials are read in full before the client is looked up, so a null key fails without
    // touching the client, and is reported even when the handle is unknown too.
    auto credentials = read_credentials(env, ak, sk, security_token);
    if (!credentials) return std::unexpected(credentials.error());
    auto client = lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    // All three values are handed over in one call, and a null token arrives as nullopt, not as an
    // empty text.
    auto refreshed = (*client)->refresh_credentials(std::move(credentials->access_key),
                                                    std::move(credentials->secret_key),
                                                    std::move(credentials->security_token));
    // A failure here comes from the core client, so its error is moved out and converted, where
    // local_failure would only carry a message.
    if (!refreshed)
      return std::unexpected(NativeErrorInfo::from_kiv_error_owned(std::move(refreshed.error())));
    return {};
  });
}

extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_close(JNIEnv* env, jclass,
                                                                     jlong handle) {
  run_void_entry(env, [&]() -> ArgResult<void> {
    // Only looks the client up and closes it; the entry does not take the handle out of the
    // registry, which is left to destroy.
    auto client = lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    (*client)->close();
    return {};
  });
}

extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_destroy(JNIEnv* env, jclass,
                                                                       jlong handle) {
  // Works on the registries as a whole, not on one client found by lookup_client, because
  // destroying has to change what is registered.
  run_void_entry(env, [&]() -> ArgResult<void> { return destroy_client(registries(), handle); });
}
