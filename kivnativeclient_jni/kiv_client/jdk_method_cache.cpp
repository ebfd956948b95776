/*
 * Looks up the JDK classes, method IDs and fixed key strings once, keeps them in an immutable
 * shared cache, and builds Java strings, lists, maps and boxes through it. JdkMethodCache::build
 * makes the cache and store_jdk_method_cache publishes it; until then, the builders that read the
 * slot fail with kCacheMissing. Overloads that take a cache skip the slot and use the one they are
 * given. Lookups and upcalls are followed by check_exception, because JNI permits few calls while
 * an exception is pending. The map put functions at the end wrap the same steps and turn a
 * JniError into a KivError.
 */
#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"

#include <algorithm>
#include <string>
#include <utility>

#include "kivnativeclient_jni/kiv_client/local_ref.h"
#include "kivnativeclient_jni/kiv_client/modified_utf8.h"
#include "platform/sync/shared_cell.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

constexpr std::string_view kCacheMissing = "JDK method cache is not initialized";

// The keys of the result maps, made into Java strings once: a headObject map
// alone has thirteen puts.
constexpr std::string_view kMapKeys[] = {
    "azRedundancy",
    "bucket",
    "bucketType",
    "code",
    "commonPrefixes",
    "crc32",
    "crc32c",
    "crc64",
    "creationDate",
    "deleteMarker",
    "deletedKeys",
    "errorKeys",
    "etag",
    "found",
    "hasCrc32c",
    "hasCrc64",
    "isFile",
    "isLatest",
    "isTruncated",
    "key",
    "lastModified",
    "message",
    "name",
    "nextAppendOffset",
    "nextContinuationToken",
    "nextKeyMarker",
    "nextUploadIdMarker",
    "objectType",
    "objects",
    "partNumber",
    "prefix",
    "projectName",
    "requestId",
    "size",
    "statusCode",
    "storageClass",
    "tags",
    "targetBucket",
    "targetKey",
    "uploadId",
    "uploads",
    "versionId",
};

// A function-local static is constructed on first use and its initialization is thread-safe, so
// callers need no set-up order for the slot itself.
platform::sync::SharedCell<const JdkMethodCache>& cache_slot() {
  static platform::sync::SharedCell<const JdkMethodCache> slot;
  return slot;
}

// Turns an empty slot into an error, so a successful result holds a non-null pointer and callers
// dereference it without another test.
JniResult<std::shared_ptr<const JdkMethodCache>> require_cache() {
  auto cache = current_jdk_method_cache();
  if (!cache) return std::unexpected(null_pointer(kCacheMissing));
  return cache;
}

// Finds a class and a method of it, and keeps the class as a global reference.
JniResult<void> cache_class(JNIEnv* env, const char* name, const char* signature, jclass& cls,
                            jmethodID& init) {
  // FindClass gives a local reference that ends with the native call. The global reference made
  // below outlives it and also keeps the class loaded, which is what keeps the method ID valid.
  LocalRef<jclass> local(env, env->FindClass(name));
  if (auto checked = check_exception(env); !checked) return checked;
  if (!local) return std::unexpected(null_pointer(name));
  init = env->GetMethodID(local.get(), "<init>", signature);
  if (auto checked = check_exception(env); !checked) return checked;
  if (init == nullptr) return std::unexpected(null_pointer(name));
  // The reference goes straight into the cache's own field, so from here the cache's destructor
  // releases it, even when a later lookup fails.
  cls = static_cast<jclass>(env->NewGlobalRef(local.get()));
  if (cls == nullptr) return std::unexpected(null_pointer("NewGlobalRef"));
  return {};
}

// A method ID is not a reference and needs no release. A missing method leaves NoSuchMethodError
// pending, so the exception is checked before the null ID.
JniResult<jmethodID> method(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  jmethodID id = env->GetMethodID(cls, name, signature);
  if (auto checked = check_exception(env); !checked) return std::unexpected(checked.error());
  if (id == nullptr) return std::unexpected(null_pointer(name));
  return id;
}

// The returned global reference belongs to the caller, who must store it in the cache before
// anything else can fail, or nobody deletes it.
JniResult<jobject> global_static_field(JNIEnv* env, jclass cls, const char* name,
                                       const char* signature) {
  jfieldID field = env->GetStaticFieldID(cls, name, signature);
  if (auto checked = check_exception(env); !checked) return std::unexpected(checked.error());
  if (field == nullptr) return std::unexpected(null_pointer(name));
  LocalRef<> value(env, env->GetStaticObjectField(cls, field));
  if (auto checked = check_exception(env); !checked) return std::unexpected(checked.error());
  if (!value) return std::unexpected(null_pointer(name));
  jobject global = env->NewGlobalRef(value.get());
  if (global == nullptr) return std::unexpected(null_pointer("NewGlobalRef"));
  return global;
}

// Like cache_class but without a constructor, for classes that are used only for static methods or
// as an element type. The caller takes over the global reference.
JniResult<jclass> global_class(JNIEnv* env, const char* name) {
  LocalRef<jclass> local(env, env->FindClass(name));
  if (auto checked = check_exception(env); !checked) return std::unexpected(checked.error());
  if (!local) return std::unexpected(null_pointer(name));
  auto global = static_cast<jclass>(env->NewGlobalRef(local.get()));
  if (global == nullptr) return std::unexpected(null_pointer("NewGlobalRef"));
  return global;
}

// Map.of(K, V, ...) with `pairs` pairs, or null on a JDK that lacks it (its
// NoSuchMethodError is cleared: the page builders then put entry by entry).
jmethodID map_of_method(JNIEnv* env, jclass map_interface, std::size_t pairs) {
  // Type parameters erase to Object, so the overloads differ only in their parameter count. For
  // pairs = 2 the descriptor has four Object parameters and returns java.util.Map.
  std::string signature = "(";
  for (std::size_t i = 0; i < 2 * pairs; ++i) signature += "Ljava/lang/Object;";
  signature += ")Ljava/util/Map;";
  jmethodID id = env->GetStaticMethodID(map_interface, "of", signature.c_str());
  // The error must be cleared before the next lookup: on a JDK without Map.of the first one, for
  // two pairs, already throws, and eight more follow.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  return id;
}

// HashMap(Map), HashMap.clone, Map.of, Arrays.asList and ArrayList(Collection).
JniResult<void> cache_bulk_builders(JNIEnv* env, JdkMethodCache& cache) {
  // Map.of returns an immutable map that accepts no null key or value. This constructor copies
  // such a map into an ordinary HashMap that can still be changed.
  auto copy = method(env, cache.hash_map_class, "<init>", "(Ljava/util/Map;)V");
  if (!copy) return std::unexpected(copy.error());
  cache.hash_map_copy = *copy;
  auto clone = method(env, cache.hash_map_class, "clone", "()Ljava/lang/Object;");
  if (!clone) return std::unexpected(clone.error());
  cache.hash_map_clone = *clone;
  auto list_copy = method(env, cache.array_list_class, "<init>", "(Ljava/util/Collection;)V");
  if (!list_copy) return std::unexpected(list_copy.error());
  cache.array_list_copy = *list_copy;
  // Pairs a class name with the address of its field, so that a reference is owned by the cache as
  // soon as it exists. The loop must come before the asList and Map.of lookups, which use
  // arrays_class and map_interface.
  for (auto [name, slot] : {std::pair{"java/util/Map", &cache.map_interface},
                            std::pair{"java/lang/Object", &cache.object_class},
                            std::pair{"java/util/Arrays", &cache.arrays_class}}) {
    auto cls = global_class(env, name);
    if (!cls) return std::unexpected(cls.error());
    *slot = *cls;
  }
  jmethodID as_list =
      env->GetStaticMethodID(cache.arrays_class, "asList", "([Ljava/lang/Object;)Ljava/util/List;");
  if (auto checked = check_exception(env); !checked) return checked;
  if (as_list == nullptr) return std::unexpected(null_pointer("asList"));
  cache.arrays_as_list = as_list;
  // Fills indexes 2 to 10 of the eleven slots; 0 and 1 stay null. A caller must test its slot for
  // null before using it.
  for (std::size_t pairs = 2; pairs < cache.map_of.size(); ++pairs) {
    cache.map_of[pairs] = map_of_method(env, cache.map_interface, pairs);
  }
  return {};
}

// Returns a local reference that the caller owns. A null args is right only for a constructor
// without parameters, as with the "()V" ones.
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
  // The object exists before the first lookup, so an early return below drops its only owner and
  // the destructor deletes the references stored so far. It keeps the JavaVM because a JNIEnv is
  // valid on its own thread only, while the last owner may let go on another.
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
  // Boolean.TRUE and FALSE are kept as global references, so that putting a flag into a map
  // creates no object.
  auto yes = global_static_field(env, cache->boolean_class, "TRUE", "Ljava/lang/Boolean;");
  if (!yes) return std::unexpected(yes.error());
  cache->boolean_true = *yes;
  auto no = global_static_field(env, cache->boolean_class, "FALSE", "Ljava/lang/Boolean;");
  if (!no) return std::unexpected(no.error());
  cache->boolean_false = *no;
  if (auto r = cache_bulk_builders(env, *cache); !r) return std::unexpected(r.error());
  cache->key_strings_.reserve(std::size(kMapKeys));
  for (std::string_view key : kMapKeys) {
    auto local = new_java_string(env, key);
    if (!local) return std::unexpected(local.error());
    // Releases the local string at the end of its round, so the loop does not fill the local
    // reference table.
    LocalRef<jstring> owned(env, *local);
    auto global = static_cast<jstring>(env->NewGlobalRef(owned.get()));
    if (global == nullptr) return std::unexpected(null_pointer("NewGlobalRef"));
    // The map's keys are views of string literals, which live as long as the library. kMapKeys
    // must hold no duplicates: emplace would ignore the second entry and its global reference
    // would never be deleted.
    cache->key_strings_.emplace(key, global);
  }
  return std::shared_ptr<const JdkMethodCache>(std::move(cache));
}

// Runs on whichever thread drops the last shared pointer. If no JNIEnv can be had, it returns
// without deleting anything.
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
  for (jobject global :
       {static_cast<jobject>(hash_map_class), static_cast<jobject>(array_list_class),
        static_cast<jobject>(long_class), static_cast<jobject>(boolean_class), boolean_true,
        boolean_false, static_cast<jobject>(map_interface), static_cast<jobject>(object_class),
        static_cast<jobject>(arrays_class)}) {
    // Fields are null when build stopped before reaching them.
    if (global != nullptr) env->DeleteGlobalRef(global);
  }
  for (const auto& [key, string] : key_strings_) env->DeleteGlobalRef(string);
  // Detaches only a thread that was attached here; one that was already attached still needs its
  // JNIEnv after this returns.
  if (attached) vm_->DetachCurrentThread();
}

// Looks up by content, so a view of any equal text finds the string. The result is the cache's own
// global reference: the caller must not delete it or use it after letting go of the cache.
jstring JdkMethodCache::key_string(std::string_view key) const {
  const auto found = key_strings_.find(key);
  return found == key_strings_.end() ? nullptr : found->second;
}

// The cache that was in the slot is destroyed once its last holder lets go, which may be right
// here on the calling thread.
void store_jdk_method_cache(std::shared_ptr<const JdkMethodCache> cache) {
  cache_slot().store(std::move(cache));
}

void clear_jdk_method_cache() { cache_slot().store(nullptr); }

std::shared_ptr<const JdkMethodCache> current_jdk_method_cache() { return cache_slot().load(); }

JniResult<jstring> new_java_string(JNIEnv* env, std::string_view text) {
  // Plain ASCII without NUL is its own modified UTF-8: only the terminator is
  // needed, and short texts get it on the stack.
  char small[128];
  // The size test is strict to leave room for the terminator: 127 bytes still fit the 128-byte
  // buffer, while 128 take the conversion path. Empty text counts as plain and gives an empty Java
  // string.
  const bool plain = text.size() < sizeof small &&
                     std::all_of(text.begin(), text.end(), [](char c) { return c > 0; });
  // Declared outside the branch because chars may point into it until NewStringUTF has read the
  // text.
  std::string modified;
  const char* chars = small;
  if (plain) {
    std::copy(text.begin(), text.end(), small);
    small[text.size()] = '\0';
  } else {
    modified = utf8_to_modified_utf8(text);
    chars = modified.c_str();
  }
  jstring string = env->NewStringUTF(chars);
  if (auto checked = check_exception(env); !checked) return std::unexpected(checked.error());
  if (string == nullptr) return std::unexpected(null_pointer("NewStringUTF"));
  return string;
}

JniResult<jobject> new_java_hash_map(JNIEnv* env) {
  auto cache = require_cache();
  if (!cache) return std::unexpected(cache.error());
  return new_java_hash_map(env, **cache);
}

JniResult<jobject> new_java_hash_map(JNIEnv* env, const JdkMethodCache& cache) {
  return construct(env, cache.hash_map_class, cache.hash_map_init, nullptr);
}

JniResult<jobject> new_java_array_list(JNIEnv* env) {
  auto cache = require_cache();
  if (!cache) return std::unexpected(cache.error());
  return construct(env, (*cache)->array_list_class, (*cache)->array_list_init, nullptr);
}

JniResult<jobject> new_java_long(JNIEnv* env, std::int64_t value) {
  auto cache = require_cache();
  if (!cache) return std::unexpected(cache.error());
  return new_java_long(env, **cache, value);
}

JniResult<jobject> new_java_long(JNIEnv* env, const JdkMethodCache& cache, std::int64_t value) {
  // jvalue is a union, so the member set must match the constructor's signature: "(J)V" reads j.
  jvalue arg;
  arg.j = value;
  return construct(env, cache.long_class, cache.long_init, &arg);
}

JniResult<jobject> new_java_boolean(JNIEnv* env, bool value) {
  auto cache = require_cache();
  if (!cache) return std::unexpected(cache.error());
  // Callers release the result like any other local reference, so they get a new one and not the
  // cache's global reference, which has to stay valid.
  jobject local = env->NewLocalRef(value ? (*cache)->boolean_true : (*cache)->boolean_false);
  if (local == nullptr) return std::unexpected(null_pointer("NewLocalRef"));
  return local;
}

JniResult<jobject> java_map_put(JNIEnv* env, jobject map, jobject key, jobject value) {
  auto cache = require_cache();
  if (!cache) return std::unexpected(cache.error());
  jvalue args[2];
  args[0].l = key;
  args[1].l = value;
  // A null result is not a failure: put returns null when the key had no value before. Only an
  // exception makes this an error.
  jobject previous = env->CallObjectMethodA(map, (*cache)->map_put, args);
  if (auto checked = check_exception(env); !checked) return std::unexpected(checked.error());
  return previous;
}

JniResult<void> java_list_add(JNIEnv* env, jobject list, jobject element) {
  auto cache = require_cache();
  if (!cache) return std::unexpected(cache.error());
  return java_list_add(env, **cache, list, element);
}

JniResult<jobject> new_java_array_list_from(JNIEnv* env, const JdkMethodCache& cache,
                                            jobjectArray elements) {
  jvalue arg;
  arg.l = elements;
  // The array itself becomes the varargs parameter of asList. The list it returns is a fixed-size
  // view of that array, so it is copied into an ArrayList, which can grow and no longer depends on
  // the array.
  LocalRef<> view(env,
                  env->CallStaticObjectMethodA(cache.arrays_class, cache.arrays_as_list, &arg));
  if (auto checked = check_exception(env); !checked) return std::unexpected(checked.error());
  if (!view) return std::unexpected(null_pointer("asList"));
  // The view's local reference has to live until the constructor returns; LocalRef holds it to the
  // end of the function.
  arg.l = view.get();
  return construct(env, cache.array_list_class, cache.array_list_copy, &arg);
}

JniResult<jobject> new_java_hash_map_copy(JNIEnv* env, const JdkMethodCache& cache,
                                          jobject source) {
  jvalue arg;
  arg.l = source;
  return construct(env, cache.hash_map_class, cache.hash_map_copy, &arg);
}

JniResult<jobject> clone_java_hash_map(JNIEnv* env, const JdkMethodCache& cache, jobject source) {
  // The method ID comes from java.util.HashMap, so source must be one. The clone is shallow: it
  // shares the key and value objects, and later puts into the copy leave source unchanged.
  jobject copy = env->CallObjectMethodA(source, cache.hash_map_clone, nullptr);
  if (auto checked = check_exception(env); !checked) return std::unexpected(checked.error());
  if (copy == nullptr) return std::unexpected(null_pointer("HashMap.clone"));
  return copy;
}

JniResult<void> java_list_add(JNIEnv* env, const JdkMethodCache& cache, jobject list,
                              jobject element) {
  jvalue arg;
  arg.l = element;
  (void)env->CallBooleanMethodA(list, cache.list_add, &arg);
  // ArrayList.add returns true whenever it returns normally, so its result is dropped and only an
  // exception, such as OutOfMemoryError, counts as a failure.
  return check_exception(env);
}

KivError kiv_error_from_jni_error(const JniError& error) {
  return KivError::client_error(error.text);
}

namespace {

// One HashMap.put with the key's cached string when it has one.
KivResult<void> put_with(JNIEnv* env, const JdkMethodCache& cache, jobject map,
                         std::string_view key, jobject value) {
  // Owns the key string only when it is made here, and stays empty for a cached key, whose global
  // reference must not be deleted. It is declared at this level so that the new string lives
  // through the put.
  LocalRef<jstring> made;
  jstring key_string = cache.key_string(key);
  if (key_string == nullptr) {
    auto created = new_java_string(env, key);
    if (!created) return std::unexpected(kiv_error_from_jni_error(created.error()));
    made = LocalRef<jstring>(env, *created);
    key_string = made.get();
  }
  return put_map_value(env, cache, map, key_string, value);
}

}  // namespace

KivResult<std::shared_ptr<const JdkMethodCache>> require_jdk_method_cache() {
  auto cache = require_cache();
  if (!cache) return std::unexpected(kiv_error_from_jni_error(cache.error()));
  return std::move(*cache);
}

KivResult<void> put_map_value(JNIEnv* env, const JdkMethodCache& cache, jobject map, jstring key,
                              jobject value) {
  jvalue args[2];
  args[0].l = key;
  args[1].l = value;
  // put hands back the previous value as a local reference. Holding it here deletes it at once, so
  // a long run of puts does not fill the local reference table.
  LocalRef<> previous(env, env->CallObjectMethodA(map, cache.map_put, args));
  if (auto checked = check_exception(env); !checked) {
    return std::unexpected(kiv_error_from_jni_error(checked.error()));
  }
  return {};
}

KivResult<void> put_map_object(JNIEnv* env, jobject map, std::string_view key, jobject value) {
  auto cache = require_jdk_method_cache();
  if (!cache) return std::unexpected(cache.error());
  return put_with(env, **cache, map, key, value);
}

KivResult<void> put_map_string(JNIEnv* env, jobject map, std::string_view key,
                               std::string_view value) {
  auto string = new_java_string(env, value);
  if (!string) return std::unexpected(kiv_error_from_jni_error(string.error()));
  // The local reference can go after the put, since the map itself then keeps the string alive.
  LocalRef<jstring> value_ref(env, *string);
  return put_map_object(env, map, key, value_ref.get());
}

KivResult<void> put_map_long(JNIEnv* env, jobject map, std::string_view key, std::int64_t value) {
  // The slot is read once and the same cache serves both the box and the put, even if the slot is
  // cleared or replaced in between.
  auto cache = require_jdk_method_cache();
  if (!cache) return std::unexpected(cache.error());
  auto boxed = new_java_long(env, **cache, value);
  if (!boxed) return std::unexpected(kiv_error_from_jni_error(boxed.error()));
  LocalRef<> value_ref(env, *boxed);
  return put_with(env, **cache, map, key, value_ref.get());
}

KivResult<void> put_map_bool(JNIEnv* env, jobject map, std::string_view key, bool value) {
  auto cache = require_jdk_method_cache();
  if (!cache) return std::unexpected(cache.error());
  // The global Boolean references go straight into the call, so no local reference to the value
  // has to be made or deleted.
  return put_with(env, **cache, map, key, value ? (*cache)->boolean_true : (*cache)->boolean_false);
}

// The list comes back as a local reference that the caller must release.
KivResult<jobject> new_java_list(JNIEnv* env) {
  auto list = new_java_array_list(env);
  if (!list) return std::unexpected(kiv_error_from_jni_error(list.error()));
  return *list;
}

}  // namespace kivnativeclient_jni::kiv_client
