// A finish whose step after the finish fails, through the write-stream entries
// over a client on the fake backend.
#include "kivnativeclient_jni/kiv_client/write_stream_finish.h"

#include <gtest/gtest.h>

#include "kivnativeclient_jni/kiv_client/fake_client_test_fixture.h"

extern "C" {
// The entries are declared by hand, and C linkage puts no parameter types into the symbol. A
// signature that drifts from its definition would still link and then misbehave, so these must be
// kept in step with the entry files.
jlong Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_openPutStream(
    JNIEnv*, jclass, jlong, jstring, jstring, jstring, jstring, jboolean);
jint Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_writeStream(JNIEnv*, jclass,
                                                                                jlong, jbyteArray,
                                                                                jint, jint);
void Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_abortWriteStream(JNIEnv*,
                                                                                     jclass, jlong);
jobject Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_closeWriteStream(JNIEnv*,
                                                                                        jclass,
                                                                                        jlong);
jbyteArray Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_finishWriteStream(JNIEnv*,
                                                                                            jclass,
                                                                                            jlong);
void Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_commitPendingUpload(JNIEnv*,
                                                                                        jclass,
                                                                                        jlong,
                                                                                        jbyteArray);
}

namespace kivnativeclient_jni::kiv_client {
namespace {

namespace ws = kivnativeclient_core::write_stream;

// Serves twice: as the bytes written, 26 of them, and as the content the committed object must
// have at the end.
constexpr std::string_view kData = "bytes of a finished stream";

class WriteStreamFinishTest : public testing::FakeClientTest {
 protected:
  // Opens a put on b/k with neither content type nor storage class and writes all of kData in one
  // call. Both checks are non-fatal and print the raised error, so a failed open is shown but
  // still followed by the write.
  jlong open_written() {
    const jlong stream =
        Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_openPutStream(
            env_, nullptr, handle_, str("b"), str("k"), nullptr, nullptr, JNI_FALSE);
    EXPECT_GT(stream, 0) << raised();
    const auto length = static_cast<jsize>(kData.size());
    jbyteArray data = env_->NewByteArray(length);
    env_->SetByteArrayRegion(data, 0, length, reinterpret_cast<const jbyte*>(kData.data()));
    EXPECT_EQ(Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_writeStream(
                  env_, nullptr, stream, data, 0, length),
              length)
        << raised();
    return stream;
  }

  // Gives back the text of the raised error, so a test can compare the outcome of an abort with
  // one string.
  std::string abort(jlong stream) {
    Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_abortWriteStream(env_, nullptr,
                                                                                    stream);
    return raised();
  }
  // Fit only for a close that must fail, since it expects a null result map.
  std::string close(jlong stream) {
    EXPECT_EQ(Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_closeWriteStream(
                  env_, nullptr, stream),
              nullptr);
    return raised();
  }
};

// The finish succeeded but its record never reached Java: the handle stays,
// an abort or a close says that the upload waits for a finish to take it (not
// that the handle is unknown), and the next finish hands over that same upload
// without finishing the stream again.
TEST_F(WriteStreamFinishTest, AnUploadWhoseRecordWasNotHandedOverWaitsForTheNextFinish) {
  const jlong stream = open_written();
  // Fails on every call and never looks at the upload, so the stream's finish has succeeded by the
  // time the error arises.
  const PendingUploadEncoder failing = [](const ws::PendingUpload&) {
    return std::expected<std::string, std::string>(
        std::unexpected("cannot encode pending upload record"));
  };
  // Calls the function directly because the Java entry always uses the real encoder. The stream
  // handle is the same one that the entries below use.
  auto finished = finish_write_stream(env_, stream, failing);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, "cannot encode pending upload record");
  // Counted after the first finish, which may itself have uploaded data. An equal count after the
  // second finish then shows that it sent no part again.
  const int parts = backend().call_count("upload_part_from_buffer");

  constexpr std::string_view kWaits =
      "0||||write stream was finished; its pending upload waits to be taken with "
      "finishWriteStream";
  EXPECT_EQ(abort(stream), kWaits);
  EXPECT_EQ(close(stream), kWaits);
  // Neither call may touch the upload on the backend: an abort there would destroy what the
  // waiting record refers to, and a completion would publish the object before any commit.
  EXPECT_EQ(backend().call_count("abort_multipart_upload"), 0);
  EXPECT_EQ(backend().call_count("complete_multipart_upload"), 0);

  // The second finish goes through the real entry and encoder, and succeeds from the upload kept
  // in the stream's entry.
  jbyteArray record =
      Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_finishWriteStream(
          env_, nullptr, stream);
  ASSERT_NE(record, nullptr) << raised();
  EXPECT_EQ(backend().call_count("upload_part_from_buffer"), parts);
  // Now that the record is out, the handle is gone, and the same two calls answer as they would
  // for a handle that was never registered.
  EXPECT_EQ(abort(stream), "0||||write stream handle not found");
  EXPECT_EQ(close(stream), "0||||write stream handle not found");

  // The stream no longer exists at this point. The client handle and the record alone must be
  // enough to make the object appear.
  Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_commitPendingUpload(
      env_, nullptr, handle_, record);
  ASSERT_EQ(raised(), "");
  // If the object is missing, a default one takes its place, so the test reports a mismatch in the
  // data and does not read an empty optional.
  EXPECT_EQ(
      backend().object("b", "k").value_or(kivnativeclient_core::test_support::FakeObject{}).data,
      kData);
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
