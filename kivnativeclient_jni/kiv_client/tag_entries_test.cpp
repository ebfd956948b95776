// The tag entries over a client on the fake backend.
#include <gtest/gtest.h>

#include "kivnativeclient_jni/kiv_client/fake_client_test_fixture.h"

extern "C" {
// These must be kept equal to the definitions by hand, since the linker does not compare the
// parameters of C symbols.
void Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_putObjectTags(JNIEnv*, jclass,
                                                                                  jlong, jstring,
                                                                                  jstring, jobject);
jobject Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getObjectTags(JNIEnv*,
                                                                                     jclass, jlong,
                                                                                     jstring,
                                                                                     jstring);
}

namespace kivnativeclient_jni::kiv_client {
namespace {

class TagEntriesTest : public testing::FakeClientTest {};

// Four Java entries become three tags. The Integer 7 and the String "7" are different keys to a
// HashMap but have the same text. Both carry the value seven, so the outcome does not depend on
// which one is read last.
TEST_F(TagEntriesTest, TagTextsComeFromToStringAndReadBack) {
  // The object has to exist first, because the tags are later looked up on it in the backend.
  backend().put("b", "k", "x");
  jobject tags = new_hash_map();
  put(tags, str("n"), boxed_int(7));
  // A null value is sent as an empty text, and the tag itself is kept.
  put(tags, str("none"), nullptr);
  put(tags, boxed_int(7), str("seven"));
  put(tags, str("7"), str("seven"));
  Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_putObjectTags(
      env_, nullptr, handle_, str("b"), str("k"), tags);
  ASSERT_EQ(raised(), "");
  EXPECT_EQ(backend().object("b", "k")->tags,
            (kivnativeclient_core::TextMap{{"7", "seven"}, {"n", "7"}, {"none", ""}}));

  jobject read = Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getObjectTags(
      env_, nullptr, handle_, str("b"), str("k"));
  ASSERT_NE(read, nullptr) << raised();
  jobject read_tags = map_get(read, "tags");
  EXPECT_EQ(class_name(read_tags), "java.util.HashMap");
  EXPECT_EQ(map_size(read_tags), 3);
  EXPECT_EQ(text_of(map_get(read_tags, "none")), "");
  // The tags sit in a map of their own under one key, beside two other entries.
  EXPECT_EQ(map_size(read), 3);

  // An empty map is a real write: it must clear the three tags set above, not leave them in place.
  Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_putObjectTags(
      env_, nullptr, handle_, str("b"), str("k"), new_hash_map());
  ASSERT_EQ(raised(), "");
  EXPECT_TRUE(backend().object("b", "k")->tags.empty());
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
