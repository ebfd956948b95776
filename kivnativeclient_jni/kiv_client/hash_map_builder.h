// Builds a java.util.HashMap from an ordered list of entries with few upcalls
// (one Map.of copied by HashMap(Map), then single puts, or a clone of the map
// before it with the values that changed), so that it iterates exactly like a
// map filled put by put in the same order.
#pragma once

#include <jni.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"
#include "kivnativeclient_jni/kiv_client/local_ref.h"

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
  // Which Java object the value is, among those its key takes in one series of
  // maps: entries of one key with the same identity hold the same object. 0:
  // the value was made for this map alone. (A local reference's address is no
  // identity: a freed one is handed out again for another object.)
  std::uint64_t identity = 0;
};

// A new HashMap (a local reference the caller owns) holding the entries, whose
// keys are distinct and whose values are not null.
KivResult<jobject> build_hash_map(JNIEnv* env, const JdkMethodCache& cache,
                                  std::span<const MapEntry> entries);

// Builds the maps of one listing page in turn. A map with the keys of the one
// before, in the same order, is that map's clone with the changed values put
// again: a put of a present key keeps its place, so the clone iterates like
// the map filled put by put, as long as the clone sizes its table alike.
class HashMapSeries {
 public:
  static constexpr std::size_t kMaxEntries = 16;

  HashMapSeries(JNIEnv* env, const JdkMethodCache& cache) : env_(env), cache_(cache) {}

  // The new map, borrowed: valid until the next build or the series' end.
  KivResult<jobject> build(std::span<const MapEntry> entries);

 private:
  bool follows_previous(std::span<const MapEntry> entries) const;
  KivResult<jobject> clone_previous(std::span<const MapEntry> entries);

  JNIEnv* env_;
  const JdkMethodCache& cache_;
  LocalRef<> previous_map_;
  std::array<MapEntry, kMaxEntries> previous_{};
  std::size_t previous_count_ = 0;
};

}  // namespace kivnativeclient_jni::kiv_client
