// The symbolic-link entries over a client on the fake backend.
#include <gtest/gtest.h>

#include "kivnativeclient_jni/kiv_client/fake_client_test_fixture.h"

extern "C" {
// The entries are declared by hand. C linkage keeps parameter types out of the symbol, so a
// declaration that drifts from the definition would still link and then pass wrong arguments;
// change both together.
jobject Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_putSymlink(JNIEnv*, jclass,
                                                                                  jlong, jstring,
                                                                                  jstring, jobject);
jobject Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getSymlink(JNIEnv*, jclass,
                                                                                  jlong, jstring,
                                                                                  jstring);
}

namespace kivnativeclient_jni::kiv_client {
namespace {

class SymlinkEntriesTest : public testing::FakeClientTest {};

// Follows one link from a Java options object through the put entry into the fake backend, then
// reads its target through the get entry with the same handle. This covers the option reading as
// well as both result maps.
TEST_F(SymlinkEntriesTest, LinkOptionsReachTheBackendAndTheTargetReadsBack) {
  jobject metadata = new_hash_map();
  // An empty metadata value must survive as an entry with an empty text, not be dropped.
  put(metadata, str("m"), str(""));
  jobject options = new_option("NativeSymlinkOptions");
  set_text(options, "setTargetKey", "target/key");
  set_text(options, "setStorageClass", "ARCHIVE");
  set(options, "setUserMetadata", "Ljava/util/Map;", metadata);
  jobject written = Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_putSymlink(
      env_, nullptr, handle_, str("b"), str("link"), options);
  ASSERT_NE(written, nullptr) << raised();
  EXPECT_EQ(map_size(written), 2);
  EXPECT_TRUE(map_has(written, "requestId"));
  auto calls = backend().calls("put_symlink");
  ASSERT_EQ(calls.size(), 1u);
  // The options never set a target bucket, and the backend sees that as an empty text, not as the
  // link's own bucket b.
  EXPECT_EQ(calls[0].args.at("target_bucket"), "");
  EXPECT_EQ(calls[0].args.at("target_key"), "target/key");
  auto link = backend().object("b", "link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->storage_class, orv_kiv_sdk::StorageClass::Archive);
  EXPECT_EQ(link->meta.meta, (std::map<std::string, std::string>{{"m", ""}}));

  // The get names the link, not its target; target/key was never stored as an object, so the
  // answer can only come from the link.
  jobject read = Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getSymlink(
      env_, nullptr, handle_, str("b"), str("link"));
  ASSERT_NE(read, nullptr) << raised();
  EXPECT_EQ(text_of(map_get(read, "targetKey")), "target/key");
  EXPECT_EQ(text_of(map_get(read, "statusCode")), "200");
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
