#include "kivnativeclient_jni/kiv_client/hash_map_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivnativeclient_jni/kiv_client/test_jvm.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

class HashMapBuilderTest : public testing::JvmTest {
 protected:
  MapKey key(const std::string& text) {
    return MapKey{*new_java_string(env_, text), java_string_hash(text)};
  }
  jobject value(const std::string& text) { return *new_java_string(env_, text); }

  // The reference: a new HashMap filled put by put in the entries' order.
  jobject put_by_put(const std::vector<MapEntry>& entries) {
    auto cache = current_jdk_method_cache();
    jobject map = *new_java_hash_map(env_, *cache);
    for (const MapEntry& e : entries) {
      EXPECT_TRUE(put_map_value(env_, *cache, map, e.key.string, e.value));
    }
    return map;
  }
};

TEST_F(HashMapBuilderTest, KeyHashesAreJavas) {
  const jmethodID hash_code = method("java/lang/String", "hashCode", "()I");
  for (const char* text : {"", "bucket", "lastModified", "storageClass", "hasCrc32c",
                           "nextContinuationToken", "a-much-longer-key-that-overflows-the-hash"}) {
    const MapKey k = key(text);
    EXPECT_EQ(k.hash, call_int(k.string, hash_code)) << text;
  }
}

// Whatever the number of entries and however their keys share buckets (the
// result maps' keys collide in pairs), the map holds the same entries and
// iterates in the same order as one filled put by put.
TEST_F(HashMapBuilderTest, IteratesAsAMapFilledPutByPut) {
  const std::vector<std::string> names = {
      "bucket",       "key",       "versionId",  "isLatest", "etag",         "size",
      "hasCrc64",     "crc64",     "hasCrc32c",  "crc32c",   "lastModified", "objectType",
      "storageClass", "requestId", "statusCode", "prefix",   "Aa",           "BB",  // equal hashes
      "AaAa",         "BBBB",      "AaBB",       "BBAa",     "uploadId",     "partNumber",
      "name",         "code",      "message",    "found",    "tags",         "deleteMarker"};
  auto cache = current_jdk_method_cache();
  for (std::size_t count = 0; count <= names.size(); ++count) {
    for (bool reversed : {false, true}) {
      ASSERT_EQ(env_->PushLocalFrame(4 * static_cast<jint>(names.size()) + 16), 0);
      std::vector<MapEntry> entries;
      for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = names[reversed ? names.size() - 1 - i : i];
        entries.push_back(MapEntry{key(name), value("v-" + name)});
      }
      auto built = build_hash_map(env_, *cache, entries);
      ASSERT_TRUE(built) << count;
      EXPECT_EQ(class_name(*built), "java.util.HashMap");
      EXPECT_EQ(map_size(*built), static_cast<int>(count));
      EXPECT_EQ(text_of(*built), text_of(put_by_put(entries))) << count << " " << reversed;
      env_->PopLocalFrame(nullptr);
    }
  }
}

// A series clones the map before when the keys are the same and puts only the
// values whose identity changed: each map still holds its own values, iterates
// as one filled put by put, and is left alone by the maps cloned from it.
TEST_F(HashMapBuilderTest, SeriesMapsMatchMapsFilledPutByPut) {
  const std::vector<std::string> names = {
      "bucket", "key",          "etag",       "size",         "hasCrc64",  "crc64",    "hasCrc32c",
      "crc32c", "lastModified", "objectType", "storageClass", "versionId", "isLatest", "Aa",
      "BB",     "AaAa",         "BBBB",       "AaBB",         "BBAa",      "prefix"};
  auto cache = current_jdk_method_cache();
  for (std::size_t count = 0; count <= names.size(); ++count) {
    ASSERT_EQ(env_->PushLocalFrame(16 * static_cast<jint>(names.size()) + 32), 0);
    if (count > HashMapSeries::kMaxEntries) {
      std::vector<MapEntry> entries;
      for (std::size_t i = 0; i < count; ++i) entries.push_back({key(names[i]), value(names[i])});
      EXPECT_FALSE(HashMapSeries(env_, *cache).build(entries)) << count;
      env_->PopLocalFrame(nullptr);
      continue;
    }
    std::vector<MapEntry> first;
    for (std::size_t i = 0; i < count; ++i) {
      first.push_back(MapEntry{key(names[i]), value("a-" + names[i]), 10 + i});
    }
    // The same keys: odd values made anew, even ones kept.
    std::vector<MapEntry> second = first;
    for (std::size_t i = 1; i < count; i += 2) {
      second[i].value = value("b-" + names[i]);
      second[i].identity = 0;
    }
    // One kept value replaced by another kept one.
    std::vector<MapEntry> third = second;
    if (count > 0) third[0] = MapEntry{third[0].key, value("c-" + names[0]), 99};
    // Other keys: the last one left out.
    std::vector<MapEntry> fourth(third.begin(), third.end() - (count > 0 ? 1 : 0));
    const std::vector<std::vector<MapEntry>> series = {first, second, third, fourth, first};
    std::vector<jobject> built;
    {
      HashMapSeries maps(env_, *cache);
      for (const auto& entries : series) {
        auto map = maps.build(entries);
        ASSERT_TRUE(map) << count;
        built.push_back(env_->NewLocalRef(*map));
      }
    }
    for (std::size_t m = 0; m < series.size(); ++m) {
      EXPECT_EQ(class_name(built[m]), "java.util.HashMap");
      EXPECT_EQ(text_of(built[m]), text_of(put_by_put(series[m]))) << count << " map " << m;
    }
    env_->PopLocalFrame(nullptr);
  }
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
