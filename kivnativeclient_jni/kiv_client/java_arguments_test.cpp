/*
 * Checks the conversions, range checks and checksum texts declared in java_arguments.h. The tests
 * that need Java objects build them through the fixture's env_, while the checksum tests are plain
 * tests that need no JVM. Many failure cases compare the exact message, so a reworded error in the
 * conversion code breaks them.
 */
#include "kivnativeclient_jni/kiv_client/java_arguments.h"

#include <gtest/gtest.h>

#include "kivnativeclient_jni/kiv_client/test_jvm.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

using namespace std::string_literals;

class JavaArgumentsTest : public testing::JvmTest {
 protected:
  // A nullptr item is skipped while the index still advances, so its slot keeps the null that
  // NewObjectArray put there.
  jobjectArray string_array(std::initializer_list<const char*> items) {
    jclass string_class = env_->FindClass("java/lang/String");
    jobjectArray array =
        env_->NewObjectArray(static_cast<jsize>(items.size()), string_class, nullptr);
    jsize i = 0;
    for (const char* item : items) {
      if (item != nullptr) env_->SetObjectArrayElement(array, i, env_->NewStringUTF(item));
      ++i;
    }
    return array;
  }
};

// JNI's modified UTF-8 writes NUL as two bytes and U+1F600 as two three-byte surrogates. The
// result must be standard UTF-8 instead: 1 + 1 + 4 + 2 = 8 bytes. The s suffix on both literals
// keeps the text after the NUL.
TEST_F(JavaArgumentsTest, StringsWithNulAndSupplementaryCharactersBecomeUtf8) {
  // "a", NUL, U+1F600 as a surrogate pair, "é".
  jstring value = java_string_from_utf16(u"a\0\xD83D\xDE00\u00E9"s);
  auto text = java_string_to_text(env_, value, "key");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "a\0\xF0\x9F\x98\x80\xC3\xA9"s);
  auto empty = java_string_to_text(env_, env_->NewStringUTF(""), "key");
  EXPECT_EQ(empty.value(), "");
}

TEST_F(JavaArgumentsTest, NullStringsAndArraysNameTheArgument) {
  EXPECT_EQ(java_string_to_text(env_, nullptr, "bucket").error(),
            NativeErrorInfo::local("bucket must not be null"));
  EXPECT_EQ(read_bucket_and_key(env_, env_->NewStringUTF("b"), nullptr).error().message,
            "key must not be null");
  EXPECT_EQ(read_upload_target(env_, env_->NewStringUTF("b"), env_->NewStringUTF("k"), nullptr)
                .error()
                .message,
            "uploadId must not be null");
  EXPECT_EQ(read_string_array(env_, nullptr, "keys").error().message, "keys must not be null");
  // A null element is reported under the array's name, without its index.
  EXPECT_EQ(read_string_array(env_, string_array({"a", nullptr}), "keys").error().message,
            "keys must not be null");
  EXPECT_EQ(optional_java_string_to_text(env_, nullptr).value(), std::nullopt);
}

TEST_F(JavaArgumentsTest, ArraysAndConcatSourcesInIndexOrder) {
  EXPECT_EQ(read_string_array(env_, string_array({"x", "", "z"}), "keys").value(),
            (std::vector<std::string>{"x", "", "z"}));
  jobjectArray buckets = string_array({"b0", "b1"});
  jobjectArray keys = string_array({"k0", nullptr});
  auto first = read_concat_source(env_, buckets, keys, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bucket, "b0");
  EXPECT_EQ(first->key, "k0");
  // Index 1 has a bucket but a null key, so the failure names the array whose element is missing.
  EXPECT_EQ(read_concat_source(env_, buckets, keys, 1).error().message,
            "sourceKeys element must not be null");
}

TEST_F(JavaArgumentsTest, StreamRangeChecksInTheirOrder) {
  jbyteArray data = env_->NewByteArray(10);
  struct Case {
    jint offset, length;
    const char* message;
  };
  // The array holds 10 bytes. 2147483647 + 1 does not fit a jint and has a message of its own,
  // while 5 + 6 = 11 fits but runs past the end.
  const Case write_cases[] = {
      {-1, 1, "offset and length must be non-negative"},
      {2147483647, 1, "offset + length is out of range"},
      {5, 6, "offset + length exceeds data length"},
  };
  for (const auto& c : write_cases) {
    EXPECT_EQ(check_write_range(env_, data, c.offset, c.length).error().message, c.message);
  }
  // 4 + 6 = 10 ends exactly at the array's end and is accepted. The value returned is the array
  // length, not the requested 6.
  EXPECT_EQ(check_write_range(env_, data, 4, 6).value(), 10);
  // Arguments that break several rules at once pin the order: the null check comes before the sign
  // checks.
  EXPECT_EQ(check_write_range(env_, nullptr, -1, -1).error().message, "data must not be null");
  EXPECT_EQ(check_read_into_range(env_, -1, nullptr, 0, 0).error().message, "dst must not be null");
  EXPECT_EQ(check_read_into_range(env_, -1, data, 0, 0).error().message,
            "streamOffset must be non-negative");
  EXPECT_EQ(check_read_into_range(env_, 0, data, 0, -1).error().message,
            "dstOffset and length must be non-negative");
  EXPECT_EQ(check_read_into_range(env_, 0, data, 2147483647, 1).error().message,
            "dstOffset + length is out of range");
  EXPECT_EQ(check_read_into_range(env_, 0, data, 9, 2).error().message,
            "dstOffset + length exceeds dst length");
}

TEST_F(JavaArgumentsTest, ByteArraysCopiedBothWays) {
  EXPECT_EQ(read_byte_array(env_, nullptr).value(), std::nullopt);
  const std::uint8_t bytes[] = {0, 1, 255, 7};
  auto array = new_java_byte_array(env_, bytes);
  ASSERT_TRUE(array);
  EXPECT_EQ(env_->GetArrayLength(*array), 4);
  auto back = read_byte_array(env_, *array);
  // Two layers are tested: the call succeeded, and the array was not null.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->size(), 4u);
  EXPECT_EQ((*back)->data()[2], 255);
  // An empty array is present with size 0, unlike the null array above, which is absent.
  EXPECT_EQ(read_byte_array(env_, new_java_byte_array(env_, {}).value()).value()->size(), 0u);
}

TEST(ChecksumTextTest, Crc32cTextParsing) {
  EXPECT_EQ(parse_crc32c_text("").value(), std::nullopt);
  EXPECT_EQ(parse_crc32c_text("0").value(), 0u);
  EXPECT_EQ(parse_crc32c_text("+4294967295").value(), 4294967295u);
  EXPECT_EQ(parse_crc32c_text("007").value(), 7u);
  // 4294967296 is 2^32, one past the largest value. "++1" fails because a single leading plus is
  // dropped, and white space is not trimmed.
  for (std::string_view bad : {"4294967296", "-1", " 1", "1 ", "+", "-", "12a", "++1"}) {
    auto parsed = parse_crc32c_text(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message,
              "checksum crc32c must be an unsigned decimal value: " + std::string(bad));
  }
}

TEST(ChecksumTextTest, HeadersLookupTextsAndDecimals) {
  EXPECT_TRUE(is_crc32c_header("X-Kiv-Hash-CRC32C"));
  EXPECT_TRUE(is_crc32c_header("x-pel-file-hash-crc32c"));
  EXPECT_FALSE(is_crc32c_header("x-kiv-hash-crc32"));
  // "+007" is parsed to 7 and printed again, so the sign and the leading zeros disappear.
  auto file = lookup_checksum_texts(true, 18446744073709551615u, "+007").value();
  EXPECT_EQ(file.crc64, "18446744073709551615");
  EXPECT_EQ(file.crc32c, "7");
  // A folder gives no texts even when both checksums are passed in.
  auto folder = lookup_checksum_texts(false, 5, "9").value();
  EXPECT_FALSE(folder.crc64);
  EXPECT_FALSE(folder.crc32c);
  // An unreadable CRC-32C text fails the whole lookup, although the CRC-64 is valid.
  EXPECT_FALSE(lookup_checksum_texts(true, 1, "x"));
  EXPECT_EQ(u64_decimal_text(0), "0");
  EXPECT_EQ(u32_decimal_text(4294967295u), "4294967295");
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
