// The JDK classes and methods every result is built from (HashMap, ArrayList,
// Long, Boolean, Map.of, Arrays.asList), the two Boolean values and the result
// maps' fixed key strings, cached once per library load in a lock-free slot,
// and the small builders on top of them: new maps, lists and boxes, map puts
// and list adds.
#pragma once

#include <jni.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "kivnativeclient_jni/kiv_client/jni_error.h"
#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_jni::kiv_client {

class JdkMethodCache {
 public:
  // Looks the classes and methods up; the first failure releases what was made.
  static JniResult<std::shared_ptr<const JdkMethodCache>> build(JNIEnv* env);

  JdkMethodCache(const JdkMethodCache&) = delete;
  JdkMethodCache& operator=(const JdkMethodCache&) = delete;
  // Deletes the global references, attaching the thread when it is not attached.
  ~JdkMethodCache();

  jclass hash_map_class = nullptr;
  jmethodID hash_map_init = nullptr;
  jclass array_list_class = nullptr;
  jmethodID array_list_init = nullptr;
  jclass long_class = nullptr;
  jmethodID long_init = nullptr;
  jclass boolean_class = nullptr;
  jmethodID boolean_init = nullptr;
  jmethodID map_put = nullptr;
  jmethodID list_add = nullptr;
  jobject boolean_true = nullptr;  // Boolean.TRUE
  jobject boolean_false = nullptr;
  // Bulk builders, so that a listing page costs a few upcalls per map instead
  // of one per entry: HashMap(Map), Map.of with 2..10 pairs (index = pairs;
  // null before Java 9), and an ArrayList copied from Arrays.asList(Object[]).
  jmethodID hash_map_copy = nullptr;
  // HashMap.clone(): the next map of a page with the same keys starts as a
  // copy of the one before.
  jmethodID hash_map_clone = nullptr;
  jclass map_interface = nullptr;
  std::array<jmethodID, 11> map_of{};
  jclass object_class = nullptr;
  jclass arrays_class = nullptr;
  jmethodID arrays_as_list = nullptr;
  jmethodID array_list_copy = nullptr;
  // Java strings of the fixed map keys; a key not among them gives null (its
  // string is then made per put).
  jstring key_string(std::string_view key) const;

 private:
  std::unordered_map<std::string_view, jstring> key_strings_;

 private:
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  JdkMethodCache(Passkey, JavaVM* vm) : vm_(vm) {}

 private:
  JavaVM* vm_;
};

// The process-wide slot: replaced and read atomically; a reader keeps its own
// reference for one operation, so clearing the slot never pulls a cache away.
void store_jdk_method_cache(std::shared_ptr<const JdkMethodCache> cache);
void clear_jdk_method_cache();
std::shared_ptr<const JdkMethodCache> current_jdk_method_cache();

// A new Java string from UTF-8 text (converted to modified UTF-8).
JniResult<jstring> new_java_string(JNIEnv* env, std::string_view text);

JniResult<jobject> new_java_hash_map(JNIEnv* env);
JniResult<jobject> new_java_array_list(JNIEnv* env);
JniResult<jobject> new_java_long(JNIEnv* env, std::int64_t value);
// A new local reference to Boolean.TRUE or Boolean.FALSE.
JniResult<jobject> new_java_boolean(JNIEnv* env, bool value);
// The previous value of the key (a local reference the caller owns) or null.
JniResult<jobject> java_map_put(JNIEnv* env, jobject map, jobject key, jobject value);
JniResult<void> java_list_add(JNIEnv* env, jobject list, jobject element);

// A client error whose message is the JNI failure's text.
KivError kiv_error_from_jni_error(const JniError& error);

// Map and list operations of the result builders; they delete every local
// reference they make, except the object they return.
KivResult<void> put_map_object(JNIEnv* env, jobject map, std::string_view key, jobject value);
KivResult<void> put_map_string(JNIEnv* env, jobject map, std::string_view key,
                               std::string_view value);
KivResult<void> put_map_long(JNIEnv* env, jobject map, std::string_view key, std::int64_t value);
KivResult<void> put_map_bool(JNIEnv* env, jobject map, std::string_view key, bool value);
KivResult<jobject> new_java_list(JNIEnv* env);

// The same steps with a cache the caller holds for a whole page and key
// strings it looked up once: a page reads the process-wide slot once and
// hashes no key per put.
KivResult<std::shared_ptr<const JdkMethodCache>> require_jdk_method_cache();
JniResult<jobject> new_java_hash_map(JNIEnv* env, const JdkMethodCache& cache);
JniResult<jobject> new_java_long(JNIEnv* env, const JdkMethodCache& cache, std::int64_t value);
JniResult<void> java_list_add(JNIEnv* env, const JdkMethodCache& cache, jobject list,
                              jobject element);
// A java.util.ArrayList holding the array's elements in order: two upcalls for
// a whole page instead of one add per element.
JniResult<jobject> new_java_array_list_from(JNIEnv* env, const JdkMethodCache& cache,
                                            jobjectArray elements);
// new HashMap(source).
JniResult<jobject> new_java_hash_map_copy(JNIEnv* env, const JdkMethodCache& cache, jobject source);
// source.clone() of a java.util.HashMap.
JniResult<jobject> clone_java_hash_map(JNIEnv* env, const JdkMethodCache& cache, jobject source);
KivResult<void> put_map_value(JNIEnv* env, const JdkMethodCache& cache, jobject map, jstring key,
                              jobject value);

}  // namespace kivnativeclient_jni::kiv_client
