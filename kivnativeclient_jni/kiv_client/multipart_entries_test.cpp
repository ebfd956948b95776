// The multipart entries over a client on the fake backend.
#include <gtest/gtest.h>

#include "kivnativeclient_jni/kiv_client/fake_client_test_fixture.h"

extern "C" {
// The entries are declared by hand here. C linkage does not encode parameter types, so a signature
// that drifts from the definition would still link and then misread its arguments; change both
// together.
jobject Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_createMultipartUpload(
    JNIEnv*, jclass, jlong, jstring, jstring, jstring, jstring, jboolean);
jobject Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_uploadPart(JNIEnv*, jclass,
                                                                                  jlong, jstring,
                                                                                  jstring, jstring,
                                                                                  jint, jbyteArray);
jobject Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_uploadPartCopy(
    JNIEnv*, jclass, jlong, jstring, jstring, jstring, jstring, jstring, jint, jlong, jlong);
jobject Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_completeMultipartUpload(
    JNIEnv*, jclass, jlong, jstring, jstring, jstring, jintArray, jobjectArray, jboolean, jstring);
}

namespace kivnativeclient_jni::kiv_client {
namespace {

// Wraps the long entry names for one fixed target, bucket "b" and key "k", so the tests vary just
// the content type, upload ID, part number and data.
class MultipartEntriesTest : public testing::FakeClientTest {
 protected:
  std::string create(const char* content_type) {
    jobject created =
        Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_createMultipartUpload(
            env_, nullptr, handle_, str("b"), str("k"),
            content_type == nullptr ? nullptr : str(content_type), str("IA"), JNI_TRUE);
    // ASSERT_NE cannot be used in a function that returns a value, so a failed start is recorded
    // here and an empty ID is returned.
    EXPECT_NE(created, nullptr) << raised();
    return created == nullptr ? std::string() : text_of(map_get(created, "uploadId"));
  }

  jobject upload(const std::string& upload_id, jint part, jbyteArray data) {
    return Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_uploadPart(
        env_, nullptr, handle_, str("b"), str("k"), str(upload_id.c_str()), part, data);
  }

  // The length comes from the string's size, so data with zero bytes is copied whole, and an empty
  // string gives an array of length 0 rather than null.
  jbyteArray bytes(const std::string& data) {
    jbyteArray array = env_->NewByteArray(static_cast<jsize>(data.size()));
    env_->SetByteArrayRegion(array, 0, static_cast<jsize>(data.size()),
                             reinterpret_cast<const jbyte*>(data.data()));
    check();
    return array;
  }
};

TEST_F(MultipartEntriesTest, PartsUploadAndCompleteInTheGivenOrder) {
  const std::string id = create("");
  jobject first = upload(id, 1, bytes("hello "));
  ASSERT_NE(first, nullptr) << raised();
  EXPECT_EQ(text_of(map_get(first, "partNumber")), "1");
  EXPECT_EQ(text_of(map_get(first, "hasCrc64")), "true");
  EXPECT_EQ(text_of(map_get(first, "hasCrc32c")), "false");
  // An empty array and a null one must both be accepted and reach the backend with length 0.
  jobject empty = upload(id, 2, bytes(""));
  ASSERT_NE(empty, nullptr) << raised();
  jobject absent = upload(id, 3, nullptr);
  ASSERT_NE(absent, nullptr) << raised();
  auto parts = backend().calls("upload_part_from_buffer");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].args.at("content_length"), "6");
  EXPECT_EQ(parts[1].args.at("content_length"), "0");
  EXPECT_EQ(parts[2].args.at("content_length"), "0");

  backend().put("b", "src", "0123456789");
  // Bytes 2 to 5 of "0123456789" are "2345", since both ends count.
  jobject copied = Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_uploadPartCopy(
      env_, nullptr, handle_, str("b"), str("k"), str("b"), str("src"), str(id.c_str()), 4, 2, 5);
  ASSERT_NE(copied, nullptr) << raised();
  EXPECT_EQ(map_size(copied), 4);
  EXPECT_EQ(backend().calls("upload_part_copy")[0].args.at("copy_source_range"), "bytes=2-5");

  // Parts 2 and 3 were uploaded but are left out of the list, so the finished object must consist
  // of parts 1 and 4 alone: "hello " followed by "2345".
  jintArray numbers = env_->NewIntArray(2);
  const jint order[] = {1, 4};
  env_->SetIntArrayRegion(numbers, 0, 2, order);
  jobjectArray etags = env_->NewObjectArray(2, env_->FindClass("java/lang/String"), nullptr);
  // The etags are the Java strings from the result maps, passed back unchanged as a Java caller
  // would do.
  env_->SetObjectArrayElement(etags, 0, map_get(first, "etag"));
  env_->SetObjectArrayElement(etags, 1, map_get(copied, "etag"));
  check();
  jobject completed =
      Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_completeMultipartUpload(
          env_, nullptr, handle_, str("b"), str("k"), str(id.c_str()), numbers, etags, JNI_FALSE,
          nullptr);
  ASSERT_NE(completed, nullptr) << raised();
  EXPECT_EQ(text_of(map_get(completed, "hasCrc64")), "true");
  auto object = backend().object("b", "k");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->data, "hello 2345");
  // The storage class was given when the upload started, so finding it here shows that the start
  // options last through completion.
  EXPECT_EQ(object->storage_class, orv_kiv_sdk::StorageClass::Ia);
  EXPECT_EQ(backend().calls("complete_multipart_upload")[0].args.at("parts"), "2");
}

// The arguments themselves are readable and the handle is valid; it is the unknown upload ID that
// makes the client call fail. The entry must then return null and leave an error raised.
TEST_F(MultipartEntriesTest, ACoreFailureReturnsNoMap) {
  EXPECT_EQ(upload("no-such-upload", 1, bytes("x")), nullptr);
  EXPECT_NE(raised().substr(0, 2), "0|");
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
