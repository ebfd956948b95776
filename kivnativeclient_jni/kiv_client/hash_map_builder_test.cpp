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

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
