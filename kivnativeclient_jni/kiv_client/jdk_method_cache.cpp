#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"

#include <atomic>

#include "kivnativeclient_jni/kiv_client/local_ref.h"
#include "kivnativeclient_jni/kiv_client/modified_utf8.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

constexpr std::string_view kCacheMissing = "JDK method cache is not initialized";

std::atomic<std::shared_ptr<const JdkMethodCache>>& cache_slot() {
  static std::atomic<std::shared_ptr<const JdkMethodCache>> slot;
  return slot;
}

JniResult<std::shared_ptr<const JdkMethodCache>> require_cache() {
  auto cache = current_jdk_method_cache();
  if (!cache) return std::unexpected(null_pointer(kCacheMissing));
  return cache;
}

// Finds a class and a method of it, and keeps the class as a global reference.
JniResult<void> cache_class(JNIEnv* env, const char* name, const char* signature, jclass& cls,
                            jmethodID& init) {
  LocalRef<jclass> local(env, env->FindClass(name));
  if (auto checked = check_exception(env); !checked) return checked;
  if (!local) return std::unexpected(null_pointer(name));
  init = env->GetMethodID(local.get(), "<init>", signature);
  if (auto checked = check_exception(env); !checked) return checked;
  if (init == nullptr) return std::unexpected(null_pointer(name));
  cls = static_cast<jclass>(env->NewGlobalRef(local.get()));
  if (cls == nullptr) return std::unexpected(null_pointer("NewGlobalRef"));
  return {};
}

JniResult<jmethodID> method(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  jmethodID id = env->GetMethodID(cls, name, signature);
  if (auto checked = check_exception(env); !checked) return std::unexpected(checked.error());
  if (id == nullptr) return std::unexpected(null_pointer(name));
  return id;
}

JniResult<jobject> construct(JNIEnv* env, jclass cls, jmethodID init, const jvalue* args) {
  jobject object = env->NewObjectA(cls, init, args);
  if (auto checked = check_exception(env); !checked) return std::unexpected(checked.error());
  if (object == nullptr) return std::unexpected(null_pointer("NewObjectA"));
  return object;
}

}  // namespace

JniResult<std::shared_ptr<const JdkMethodCache>> JdkMethodCache::build(JNIEnv* env) {
  JavaVM* vm = nullptr;
  if (env->GetJavaVM(&vm) != JNI_OK) return std::unexpected(JniError{"GetJavaVM failed"});
  auto cache = std::make_shared<JdkMethodCache>(Passkey{}, vm);
  if (auto r =
          cache_class(env, "java/util/HashMap", "()V", cache->hash_map_class, cache->hash_map_init);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = cache_class(env, "java/util/ArrayList", "()V", cache->array_list_class,
                           cache->array_list_init);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = cache_class(env, "java/lang/Long", "(J)V", cache->long_class, cache->long_init);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r =
          cache_class(env, "java/lang/Boolean", "(Z)V", cache->boolean_class, cache->boolean_init);
      !r) {
    return std::unexpected(r.error());
  }
  auto put = method(env, cache->hash_map_class, "put",
                    "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
  if (!put) return std::unexpected(put.error());
  cache->map_put = *put;
  auto add = method(env, cache->array_list_class, "add", "(Ljava/lang/Object;)Z");
  if (!add) return std::unexpected(add.error());
  cache->list_add = *add;
  return std::shared_ptr<const JdkMethodCache>(std::move(cache));
}

JdkMethodCache::~JdkMethodCache() {
  JNIEnv* env = nullptr;
  bool attached = false;
  jint state = vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8);
  if (state == JNI_EDETACHED) {
    if (vm_->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
    attached = true;
  } else if (state != JNI_OK) {
    return;
  }
  for (jclass cls : {hash_map_class, array_list_class, long_class, boolean_class}) {
    if (cls != nullptr) env->DeleteGlobalRef(cls);
  }
  if (attached) vm_->DetachCurrentThread();
}

void store_jdk_method_cache(std::shared_ptr<const JdkMethodCache> cache) {
  cache_slot().store(std::move(cache));
}

void clear_jdk_method_cache() { cache_slot().store(nullptr); }

std::shared_ptr<const JdkMethodCache> current_jdk_method_cache() { return cache_slot().load(); }

JniResult<jstring> new_java_string(JNIEnv* env, std::string_view text) {
  const std::string modified = utf8_to_modified_utf8(text);
  jstring string = env->NewStringUTF(modified.c_str());
  if (auto checked = check_exception(env); !checked) return std::unexpected(checked.error());
  if (string == nullptr) return std::unexpected(null_pointer("NewStringUTF"));
  return string;
}

JniResult<jobject> new_java_hash_map(JNIEnv* env) {
  auto cache = require_cache();
  if (!cache) return std::unexpected(cache.error());
  return construct(env, (*cache)->hash_map_class, (*cache)->hash_map_init, nullptr);
}

JniResult<jobject> new_java_array_list(JNIEnv* env) {
  auto cache = require_cache();
  if (!cache) return std::unexpected(cache.error());
  return construct(env, (*cache)->array_list_class, (*cache)->array_list_init, nullptr);
}

JniResult<jobject> new_java_long(JNIEnv* env, std::int64_t value) {
  auto cache = require_cache();
  if (!cache) return std::unexpected(cache.error());
  jvalue arg;
  arg.j = value;
  return construct(env, (*cache)->long_class, (*cache)->long_init, &arg);
}

JniResult<jobject> new_java_boolean(JNIEnv* env, bool value) {
  auto cache = require_cache();
  if (!cache) return std::unexpected(cache.error());
  jvalue arg;
  arg.z = value ? JNI_TRUE : JNI_FALSE;
  return construct(env, (*cache)->boolean_class, (*cache)->boolean_init, &arg);
}

JniResult<jobject> java_map_put(JNIEnv* env, jobject map, jobject key, jobject value) {
  auto cache = require_cache();
  if (!cache) return std::unexpected(cache.error());
  jvalue args[2];
  args[0].l = key;
  args[1].l = value;
  jobject previous = env->CallObjectMethodA(map, (*cache)->map_put, args);
  if (auto checked = check_exception(env); !checked) return std::unexpected(checked.error());
  return previous;
}

JniResult<void> java_list_add(JNIEnv* env, jobject list, jobject element) {
  auto cache = require_cache();
  if (!cache) return std::unexpected(cache.error());
  jvalue arg;
  arg.l = element;
  (void)env->CallBooleanMethodA(list, (*cache)->list_add, &arg);
  return check_exception(env);
}

KivError kiv_error_from_jni_error(const JniError& error) {
  return KivError::client_error(error.text);
}

KivResult<void> put_map_object(JNIEnv* env, jobject map, std::string_view key, jobject value) {
  auto key_string = new_java_string(env, key);
  if (!key_string) return std::unexpected(kiv_error_from_jni_error(key_string.error()));
  LocalRef<jstring> key_ref(env, *key_string);
  auto previous = java_map_put(env, map, key_ref.get(), value);
  if (!previous) return std::unexpected(kiv_error_from_jni_error(previous.error()));
  LocalRef<> previous_ref(env, *previous);
  return {};
}

KivResult<void> put_map_string(JNIEnv* env, jobject map, std::string_view key,
                               std::string_view value) {
  auto string = new_java_string(env, value);
  if (!string) return std::unexpected(kiv_error_from_jni_error(string.error()));
  LocalRef<jstring> value_ref(env, *string);
  return put_map_object(env, map, key, value_ref.get());
}

KivResult<void> put_map_long(JNIEnv* env, jobject map, std::string_view key, std::int64_t value) {
  auto boxed = new_java_long(env, value);
  if (!boxed) return std::unexpected(kiv_error_from_jni_error(boxed.error()));
  LocalRef<> value_ref(env, *boxed);
  return put_map_object(env, map, key, value_ref.get());
}

KivResult<void> put_map_bool(JNIEnv* env, jobject map, std::string_view key, bool value) {
  auto boxed = new_java_boolean(env, value);
  if (!boxed) return std::unexpected(kiv_error_from_jni_error(boxed.error()));
  LocalRef<> value_ref(env, *boxed);
  return put_map_object(env, map, key, value_ref.get());
}

KivResult<jobject> new_java_list(JNIEnv* env) {
  auto list = new_java_array_list(env);
  if (!list) return std::unexpected(kiv_error_from_jni_error(list.error()));
  return *list;
}

}  // namespace kivnativeclient_jni::kiv_client
