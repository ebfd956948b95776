// The bucket entries over a client on the fake backend.
#include <gtest/gtest.h>

#include "kivnativeclient_jni/kiv_client/fake_client_test_fixture.h"

extern "C" {
// Declared by hand with C linkage so that the linker finds the exported JNI symbols. The names and
// parameter lists must stay in step with the definitions.
void Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_createBucket(JNIEnv*, jclass,
                                                                                 jlong, jstring);
jobject Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_headBucket(JNIEnv*, jclass,
                                                                                  jlong, jstring);
jstring Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getBucketType(JNIEnv*,
                                                                                     jclass, jlong,
                                                                                     jstring);
}

namespace kivnativeclient_jni::kiv_client {
namespace {

class BucketEntriesTest : public testing::FakeClientTest {};

// Creates "n" through the entry, then reads types back for one flat and one hierarchical bucket.
TEST_F(BucketEntriesTest, CreateAsksForAFlatBucketAndTheTypeIsItsText) {
  Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_createBucket(env_, nullptr,
                                                                              handle_, str("n"));
  ASSERT_EQ(raised(), "");
  // createBucket returns nothing, so the requested type is read from the call the fake backend
  // recorded.
  auto created = backend().calls("create_bucket");
  // ASSERT rather than EXPECT, because created[0] below would be out of range if no call was
  // recorded.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].args.at("bucket_type"), "fns");

  // Added straight to the backend, since the create entry asks for "fns" and could not produce
  // this bucket.
  backend().add_bucket("h", orv_kiv_sdk::BucketType::Hns);
  for (auto [bucket, type] : {std::pair{"n", "fns"}, std::pair{"h", "hns"}}) {
    jstring text = Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getBucketType(
        env_, nullptr, handle_, str(bucket));
    // Stops before a null string reaches utf16_to_utf8, and prints the raised error as the reason.
    ASSERT_NE(text, nullptr) << raised();
    EXPECT_EQ(utf16_to_utf8(text), type);
  }
}

// Heads the same bucket twice, so the injected failure is the one thing that differs between the
// two calls.
TEST_F(BucketEntriesTest, HeadBucketMapAndAServerErrorKeepsItsFields) {
  jobject head = Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_headBucket(
      env_, nullptr, handle_, str("b"));
  ASSERT_NE(head, nullptr) << raised();
  EXPECT_EQ(text_of(map_get(head, "name")), "b");
  EXPECT_EQ(text_of(map_get(head, "statusCode")), "200");
  // Pins the size of the map, so adding or dropping a key in build_head_bucket_map needs a change
  // here.
  EXPECT_EQ(map_size(head), 7);

  backend().fail("head_bucket", KivError::server_error({.message = "denied",
                                                        .code = "AccessDenied",
                                                        .request_id = "r-9",
                                                        .ec = "0003-00000001",
                                                        .status_code = 403}));
  EXPECT_EQ(Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_headBucket(
                env_, nullptr, handle_, str("b")),
            nullptr);
  // The order is status, code, ec, request id, message, which differs from the order of the
  // initialisers above.
  EXPECT_EQ(raised(), "403|AccessDenied|0003-00000001|r-9|denied");
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
