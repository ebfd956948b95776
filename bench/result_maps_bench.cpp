// Building the result map of one headObject, and the object list of one
// listing page (objects of their own, or folder markers that repeat every
// value but the key), in an embedded JVM: the JNI cost every metadata call and every
// listed page pay on the caller's thread once the answer is in.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"
#include "kivnativeclient_jni/kiv_client/result_maps.h"

namespace {

using namespace kivnativeclient_jni::kiv_client;

JNIEnv* jvm_env() {
  static JNIEnv* env = [] {
    JavaVMOption options[1];
    options[0].optionString = const_cast<char*>("-Xrs");
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = 1;
    args.options = options;
    JavaVM* vm = nullptr;
    JNIEnv* made = nullptr;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&made), &args) != JNI_OK) return made;
    auto cache = JdkMethodCache::build(made);
    if (!cache) {
      std::fprintf(stderr, "JDK method cache: %s\n", cache.error().text.c_str());
      return static_cast<JNIEnv*>(nullptr);
    }
    store_jdk_method_cache(std::move(*cache));
    return made;
  }();
  return env;
}

void BM_HeadObjectMap(benchmark::State& state) {
  JNIEnv* env = jvm_env();
  if (env == nullptr) {
    state.SkipWithError("no JVM");
    return;
  }
  const ObjectFields object{.bucket = "analytics-warehouse",
                            .key = "tables/events/part-100000-c000.snappy.parquet",
                            .etag = "\"9b2cf535f27731c974343645a3985328\"",
                            .object_type = "Normal",
                            .size = 134217728,
                            .crc64 = 12345678901234567890ull,
                            .crc32c = 3456789012u,
                            .last_modified = platform::time::UtcTime(
                                std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) +
                                std::chrono::milliseconds(11045678)),
                            .storage_class = "STANDARD"};
  const RequestInfoFields info{.request_id = "0a1b2c3d4e5f60718293a4b5", .status_code = 200};
  for (auto _ : state) {
    auto map = build_object_map(env, object, &info);
    if (!map) {
      state.SkipWithError("build_object_map failed");
      return;
    }
    env->DeleteLocalRef(*map);
  }
}

// Builds the Java list of `objects` once per iteration.
void build_page_lists(benchmark::State& state, JNIEnv* env,
                      const std::vector<ObjectFields>& objects) {
  for (auto _ : state) {
    auto list = build_object_list(env, objects);
    if (!list) {
      state.SkipWithError("build_object_list failed");
      return;
    }
    env->DeleteLocalRef(*list);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(objects.size()));
}

// One page of 1,000 objects as a listing gives them: one bucket, one object
// type and storage class, keys and ETags of their own, a few distinct times.
void BM_ObjectPageList(benchmark::State& state) {
  JNIEnv* env = jvm_env();
  if (env == nullptr) {
    state.SkipWithError("no JVM");
    return;
  }
  constexpr int kObjects = 1000;
  std::vector<std::string> keys, etags;
  std::vector<ObjectFields> objects;
  keys.reserve(kObjects);
  etags.reserve(kObjects);
  for (int i = 0; i < kObjects; ++i) {
    keys.push_back("warehouse/events/d" + std::to_string(i % 10) + "/part-" + std::to_string(i));
    etags.push_back("\"9b2cf535f27731c97434364" + std::to_string(100000000 + i) + "\"");
  }
  for (int i = 0; i < kObjects; ++i) {
    objects.push_back(ObjectFields{.bucket = "analytics-warehouse",
                                   .key = keys[i],
                                   .etag = etags[i],
                                   .object_type = "Normal",
                                   .size = 134217728 + i,
                                   .crc64 = 12345678901234567890ull - static_cast<unsigned>(i),
                                   .crc32c = 3456789012u + static_cast<unsigned>(i),
                                   .last_modified = platform::time::UtcTime(
                                       std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) +
                                       std::chrono::seconds(11045 + i / 100)),
                                   .storage_class = "STANDARD"});
  }
  build_page_lists(state, env, objects);
}

// A page of 1,000 empty folder markers: keys of their own, and the same ETag,
// size, checksums and time throughout.
void BM_MarkerPageList(benchmark::State& state) {
  JNIEnv* env = jvm_env();
  if (env == nullptr) {
    state.SkipWithError("no JVM");
    return;
  }
  constexpr int kObjects = 1000;
  std::vector<std::string> keys;
  std::vector<ObjectFields> objects;
  keys.reserve(kObjects);
  for (int i = 0; i < kObjects; ++i) keys.push_back("warehouse/dt=" + std::to_string(i) + "/");
  for (int i = 0; i < kObjects; ++i) {
    objects.push_back(ObjectFields{.bucket = "analytics-warehouse",
                                   .key = keys[i],
                                   .etag = "\"d41d8cd98f00b204e9800998ecf8427e\"",
                                   .object_type = "Normal",
                                   .size = 0,
                                   .crc64 = 0,
                                   .crc32c = 0,
                                   .last_modified = platform::time::UtcTime(
                                       std::chrono::sys_days(std::chrono::year(2024) / 1 / 2)),
                                   .storage_class = "STANDARD"});
  }
  build_page_lists(state, env, objects);
}

}  // namespace

BENCHMARK(BM_HeadObjectMap);
BENCHMARK(BM_ObjectPageList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkerPageList)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
