// The one-page listing entries over a client on the fake backend.
#include <gtest/gtest.h>

#include "kivnativeclient_jni/kiv_client/fake_client_test_fixture.h"

extern "C" {
// The entries are declared by hand to be called as plain functions. With C linkage the parameter
// types are not part of the symbol, so a changed signature would still link; keep these in step
// with the definitions.
jobject Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_listObjects(
    JNIEnv*, jclass, jlong, jstring, jstring, jint, jstring, jstring, jstring);
jobject Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_listMultipartUploads(
    JNIEnv*, jclass, jlong, jstring, jstring, jstring, jstring, jint);
}

namespace kivnativeclient_jni::kiv_client {
namespace {

// Adds nothing to the fixture; it only gives these tests their own suite name.
class ListingEntriesTest : public testing::FakeClientTest {};

// With delimiter "/", key "a" stays an object, while "d/x" and "d/y" fold into the single common
// prefix "d/".
TEST_F(ListingEntriesTest, NullTextsAreSentEmptyAndThePageIsMapped) {
  for (const char* key : {"a", "d/x", "d/y"}) backend().put("b", key, "1");
  // The page size of -1 checks that a negative size reaches the core call unchanged instead of
  // being refused.
  jobject page = Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_listObjects(
      env_, nullptr, handle_, str("b"), nullptr, -1, str("/"), nullptr, nullptr);
  ASSERT_NE(page, nullptr) << raised();
  auto call = backend().calls("list_objects").at(0);
  EXPECT_EQ(call.args.at("prefix"), "");
  EXPECT_EQ(call.args.at("max_keys"), "-1");
  EXPECT_EQ(call.args.at("delimiter"), "/");
  EXPECT_EQ(call.args.at("continuation_token"), "");
  EXPECT_EQ(call.args.at("start_after"), "");
  EXPECT_EQ(call.args.at("list_meta"), "false");
  jobject objects = map_get(page, "objects");
  ASSERT_EQ(list_size(objects), 1);
  EXPECT_EQ(text_of(map_get(list_get(objects, 0), "key")), "a");
  EXPECT_EQ(text_of(map_get(list_get(map_get(page, "commonPrefixes"), 0), "prefix")), "d/");
  EXPECT_EQ(text_of(map_get(page, "isTruncated")), "false");
  // Pins the number of keys, so a key added to or dropped from the map fails here even if no line
  // above reads it.
  EXPECT_EQ(map_size(page), 6);
}

// No upload is started first, so the page must still be a map, with an empty list under "uploads".
TEST_F(ListingEntriesTest, UploadsAreListedWithTheirMarkers) {
  jobject empty =
      Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_listMultipartUploads(
          env_, nullptr, handle_, str("b"), nullptr, nullptr, nullptr, 7);
  ASSERT_NE(empty, nullptr) << raised();
  EXPECT_EQ(text_of(map_get(empty, "uploads")), "[]");
  auto call = backend().calls("list_multipart_uploads").at(0);
  EXPECT_EQ(call.args.at("key_marker"), "");
  EXPECT_EQ(call.args.at("upload_id_marker"), "");
  EXPECT_EQ(call.args.at("max_uploads"), "7");
  EXPECT_EQ(map_size(empty), 6);
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
