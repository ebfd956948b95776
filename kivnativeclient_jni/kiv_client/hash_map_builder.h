// Builds a java.util.HashMap from an ordered list of entries with few upcalls
// (one Map.of copied by HashMap(Map), then single puts), so that it iterates
// exactly like a map filled put by put in the same order.
#pragma once

#include <jni.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"

namespace kivnativeclient_jni::kiv_client {

// A Java key string with its String.hashCode, which picks the key's bucket.
struct MapKey {
  jstring string = nullptr;
  std::int32_t hash = 0;
};

// String.hashCode of an ASCII text.
std::int32_t java_string_hash(std::string_view ascii);

struct MapEntry {
  MapKey key;
  jobject value = nullptr;
};

// A new HashMap (a local reference the caller owns) holding the entries, whose
// keys are distinct and whose values are not null.
KivResult<jobject> build_hash_map(JNIEnv* env, const JdkMethodCache& cache,
                                  std::span<const MapEntry> entries);

}  // namespace kivnativeclient_jni::kiv_client
