// The read stream entries and readObjectRange over a client on the fake backend.
#include <gtest/gtest.h>

#include <random>

#include "kivnativeclient_jni/kiv_client/fake_client_test_fixture.h"

extern "C" {
// These declarations are written by hand and must match the definitions parameter by parameter. An
// extern "C" symbol carries no parameter types, so a mismatch would still link and the arguments
// would be misread at run time.
jlong Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_openReadStream(
    JNIEnv*, jclass, jlong, jstring, jstring, jstring, jboolean, jlong, jboolean, jlong, jboolean,
    jboolean, jboolean, jlong);
jbyteArray Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_readStream(JNIEnv*,
                                                                                     jclass, jlong,
                                                                                     jlong, jint,
                                                                                     jboolean);
jint Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_readStreamInto(JNIEnv*, jclass,
                                                                                   jlong, jlong,
                                                                                   jbyteArray, jint,
                                                                                   jint, jboolean);
jobject Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getReadStreamStatus(JNIEnv*,
                                                                                           jclass,
                                                                                           jlong);
void Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_closeReadStream(JNIEnv*, jclass,
                                                                                    jlong);
void Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_abortReadStream(JNIEnv*, jclass,
                                                                                    jlong);
jbyteArray Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_readObjectRange(
    JNIEnv*, jclass, jlong, jstring, jstring, jlong, jlong);
}

namespace kivnativeclient_jni::kiv_client {
namespace {

// Tests put one object at "b"/"k", call the JNI functions directly with the fixture's env_ and
// handle_, and compare the returned bytes with data_.
class ReadStreamEntriesTest : public testing::FakeClientTest {
 protected:
  // What put_object stored last; the expected value for the reads.
  std::string data_;
  void put_object(std::size_t size) {
    // The fixed seed gives the same bytes on every run, so a failing comparison can be repeated.
    std::mt19937 random(3);
    data_.assign(size, '\0');
    for (auto& c : data_) c = static_cast<char>(random());
    backend().put("b", "k", data_);
  }
  // Opens "b"/"k" with no etag, no CRC64, both read flags off and read_size 0, which leaves the
  // part size unset. The result is 0 when the entry raised an exception.
  jlong open(bool has_size = false, jlong size = 0, bool open_now = true) {
    return Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_openReadStream(
        env_, nullptr, handle_, str("b"), str("k"), nullptr, has_size, size, false, 0, open_now,
        false, false, 0);
  }
  std::string bytes(jbyteArray array) {
    // Keeps a null result, which goes with an exception, apart from an empty array, which is a
    // valid read of no bytes.
    if (array == nullptr) return "<null>";
    const jsize n = env_->GetArrayLength(array);
    std::string out(static_cast<std::size_t>(n), '\0');
    env_->GetByteArrayRegion(array, 0, n, reinterpret_cast<jbyte*>(out.data()));
    return out;
  }
  // Passes allow_short as false, so the short results in these tests come from the object's end
  // and not from a permitted short read.
  std::string read(jlong stream, jlong offset, jint length) {
    return bytes(Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_readStream(
        env_, nullptr, stream, offset, length, false));
  }
};

// Follows one handle through its life: reads, status, close, then calls on the closed handle.
TEST_F(ReadStreamEntriesTest, ReadsStatusAndClose) {
  put_object(3 << 20);
  const jlong stream = open();
  ASSERT_GT(stream, 0) << raised();
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print up to a megabyte of random bytes on
  // failure.
  EXPECT_TRUE(read(stream, 0, 1 << 20) == data_.substr(0, 1 << 20));
  EXPECT_TRUE(read(stream, 5, 10) == data_.substr(5, 10)) << "a backward seek";
  // Offset 3 << 20 is exactly the object's size, the first offset with no byte behind it.
  EXPECT_EQ(read(stream, 3 << 20, 10), "") << "the end is an empty array";
  EXPECT_EQ(read(stream, 0, 0), "");

  jbyteArray dst = env_->NewByteArray(16);
  // Starts 4 bytes before the end and asks for 10, so 4 are written, at dst[2] to dst[5].
  const jint n = Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_readStreamInto(
      env_, nullptr, stream, (3 << 20) - 4, dst, 2, 10, false);
  EXPECT_EQ(n, 4);
  EXPECT_TRUE(bytes(dst).substr(2, 4) == data_.substr((3 << 20) - 4));

  jobject status =
      Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getReadStreamStatus(
          env_, nullptr, stream);
  ASSERT_NE(status, nullptr) << raised();
  EXPECT_EQ(text_of(map_get(status, "size")), std::to_string(3 << 20));
  EXPECT_EQ(text_of(map_get(status, "hasSize")), "true");
  EXPECT_TRUE(map_has(status, "etag"));
  EXPECT_TRUE(map_has(status, "crc64"));
  EXPECT_EQ(text_of(map_get(status, "isClosed")), "false");

  Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_closeReadStream(env_, nullptr,
                                                                                 stream);
  EXPECT_EQ(raised(), "");
  // Closing a second time and aborting the unregistered handle -1 must both pass without an
  // exception.
  Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_closeReadStream(env_, nullptr,
                                                                                 stream);
  Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_abortReadStream(env_, nullptr, -1);
  EXPECT_EQ(raised(), "");
  // Close took the handle out of the registry, so the read fails at the lookup.
  EXPECT_EQ(read(stream, 0, 1), "<null>");
  EXPECT_NE(raised().find("read stream handle not found"), std::string::npos);
}

// Each refused call must return its fallback value (0 or null) and raise the message of the check
// that stopped it.
TEST_F(ReadStreamEntriesTest, BadArgumentsAreRefused) {
  put_object(100);
  EXPECT_EQ(open(true, -5), 0);
  EXPECT_NE(raised().find("size must be non-negative"), std::string::npos);
  // With has_size false the -5 is not looked at. With open_now false nothing has been fetched, so
  // the status below has no size, etag or checksum to report.
  const jlong unopened = open(false, -5, false);
  ASSERT_GT(unopened, 0) << raised();
  jobject status =
      Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getReadStreamStatus(
          env_, nullptr, unopened);
  EXPECT_EQ(text_of(map_get(status, "hasSize")), "false");
  EXPECT_EQ(text_of(map_get(status, "size")), "-1");
  EXPECT_FALSE(map_has(status, "etag"));
  EXPECT_EQ(text_of(map_get(status, "hasCrc64")), "false");

  // Length 0 does not spare readStream a valid handle, since its lookup comes first. Handle 0 gets
  // another message than one that is merely not registered.
  EXPECT_EQ(read(0, 0, 0), "<null>");
  EXPECT_NE(raised().find("invalid read stream handle"), std::string::npos);
  EXPECT_EQ(read(unopened, -1, 1), "<null>");
  EXPECT_NE(raised().find("offset must be non-negative"), std::string::npos);
  jbyteArray dst = env_->NewByteArray(12);
  struct Case {
    jint dst_offset;
    jint length;
    const char* error;
  };
  // Against the 12-byte dst: 2147483647 + 1 does not fit a jint, 10 + 5 = 15 runs past the end,
  // and -1 is negative. Each case must reach its own message, so the overflow must be noticed
  // before the comparison with the array's length.
  for (const Case& c : {Case{2147483647, 1, "dstOffset + length is out of range"},
                        Case{10, 5, "dstOffset + length exceeds dst length"},
                        Case{-1, 1, "dstOffset and length must be non-negative"}}) {
    EXPECT_EQ(Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_readStreamInto(
                  env_, nullptr, unopened, 0, dst, c.dst_offset, c.length, false),
              0);
    EXPECT_NE(raised().find(c.error), std::string::npos) << c.error;
  }
  // 999999 was not handed out by this test, yet no exception may follow: the zero length returns
  // before the lookup.
  EXPECT_EQ(Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_readStreamInto(
                env_, nullptr, 999999, 0, dst, 0, 0, false),
            0);
  EXPECT_EQ(raised(), "") << "length 0 never looks at the handle";
}

TEST_F(ReadStreamEntriesTest, ReadObjectRangeGivesExactlyTheBytesAskedFor) {
  put_object((2 << 20) + 10);
  struct Case {
    jlong offset;
    jlong length;
    std::size_t expected;
  };
  // The object has 2097162 bytes. The cases are the first byte, a long range from 7, a range cut
  // to the 5 bytes left, one starting at the end, one starting beyond it, and length -1, which
  // reads to the end: 2097162 - 3 = (2 << 20) + 7.
  for (const Case& c :
       {Case{0, 1, 1}, Case{7, (2 << 20) - 7, (2 << 20) - 7}, Case{(2 << 20) + 5, 100, 5},
        Case{(2 << 20) + 10, 1, 0}, Case{5 << 20, 1, 0}, Case{3, -1, (2 << 20) + 7}}) {
    auto got = bytes(Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_readObjectRange(
        env_, nullptr, handle_, str("b"), str("k"), c.offset, c.length));
    EXPECT_EQ(raised(), "");
    // substr throws when it starts beyond the end, so the offset is clamped to the size; 5 << 20
    // then expects an empty string.
    EXPECT_TRUE(got == data_.substr(std::min<std::size_t>(c.offset, data_.size()), c.expected))
        << c.offset << "+" << c.length << " gave " << got.size();
  }
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
