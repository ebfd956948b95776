/*
 * Checks how a part upload's CRC-32C is drawn from response headers and how the outcome shows in
 * the Java result map. The first test is a table over plain header maps and needs no JVM. The
 * second runs on the JVM fixture, builds the map twice from one part, with and without the header,
 * and compares keys, texts and sizes.
 */
#include "kivnativeclient_jni/kiv_client/upload_part_result.h"

#include <gtest/gtest.h>

#include "kivnativeclient_jni/kiv_client/test_jvm.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

TEST(Crc32cFromResponseHeadersTest, NamesValuesAndConflicts) {
  // A null failure means the call must succeed and give crc32c, where nullopt stands for an absent
  // checksum. With a failure text set, crc32c is not looked at.
  struct Case {
    kivnativeclient_core::HeaderMap headers;
    std::optional<std::uint32_t> crc32c;
    const char* failure;
  };
  // The numeric rows sit on the edges of 32 bits: 4294967295 is accepted, even with a plus sign,
  // while 4294967296 and -1 fail with the trimmed text quoted in the message. The row with three
  // sevens shows that repeated headers are fine as long as their trimmed values agree.
  const Case cases[] = {
      {{}, std::nullopt, nullptr},
      {{{"x-kiv-request-id", "1"}}, std::nullopt, nullptr},
      {{{"X-Kiv-Hash-Crc32c", " 42 "}}, 42u, nullptr},
      {{{"x-pel-file-hash-crc32c", "+4294967295"}}, 4294967295u, nullptr},
      {{{"x-kiv-hash-crc32c", "  "}}, std::nullopt, nullptr},
      {{{"X-KIV-HASH-CRC32C", "7"}, {"x-kiv-hash-crc32c", "7"}, {"x-pel-file-hash-crc32c", " 7"}},
       7u,
       nullptr},
      {{{"X-KIV-HASH-CRC32C", "7"}, {"x-pel-file-hash-crc32c", "8"}},
       std::nullopt,
       "conflicting CRC32C response headers"},
      {{{"x-kiv-hash-crc32c", "4294967296"}},
       std::nullopt,
       "checksum crc32c must be an unsigned decimal value: 4294967296"},
      {{{"x-kiv-hash-crc32c", "-1"}},
       std::nullopt,
       "checksum crc32c must be an unsigned decimal value: -1"},
  };
  for (const auto& c : cases) {
    auto crc32c = crc32c_from_response_headers(c.headers);
    if (c.failure != nullptr) {
      ASSERT_FALSE(crc32c);
      EXPECT_EQ(crc32c.error(), NativeErrorInfo::local(c.failure));
    } else {
      ASSERT_TRUE(crc32c) << crc32c.error().message;
      // Both sides are optionals, so an absent checksum must match nullopt and cannot pass as
      // zero.
      EXPECT_EQ(*crc32c, c.crc32c);
    }
  }
}

class UploadPartResultTest : public testing::JvmTest {};

TEST_F(UploadPartResultTest, MapKeysWithAndWithoutCrc32c) {
  // The CRC-64 is the largest unsigned 64-bit value. As a signed Java long it would read -1, so
  // the expected text shows that the map carries it in unsigned decimal.
  kivnativeclient_core::UniUploadPartOutput part{
      .etag = "e1",
      .part_number = 3,
      .crc64 = 18446744073709551615u,
      .request_info = {
          .request_id = "r", .header = {{"x-kiv-hash-crc32c", "9"}}, .status_code = 200}};
  auto map = build_upload_part_result(env_, part);
  ASSERT_TRUE(map);
  EXPECT_EQ(class_name(map_get(*map, "partNumber")), "java.lang.Long");
  EXPECT_EQ(text_of(map_get(*map, "partNumber")), "3");
  EXPECT_EQ(text_of(map_get(*map, "etag")), "e1");
  EXPECT_EQ(text_of(map_get(*map, "crc64")), "18446744073709551615");
  EXPECT_EQ(text_of(map_get(*map, "hasCrc32c")), "true");
  EXPECT_EQ(text_of(map_get(*map, "crc32c")), "9");
  EXPECT_EQ(text_of(map_get(*map, "requestId")), "r");
  EXPECT_EQ(text_of(map_get(*map, "statusCode")), "200");
  EXPECT_EQ(map_size(*map), 8);

  // The same part without its header must lose exactly the crc32c key, from 8 entries to 7, while
  // hasCrc32c stays and turns false.
  part.request_info.header.clear();
  auto without = build_upload_part_result(env_, part);
  ASSERT_TRUE(without);
  EXPECT_EQ(text_of(map_get(*without, "hasCrc32c")), "false");
  EXPECT_FALSE(map_has(*without, "crc32c"));
  EXPECT_EQ(map_size(*without), 7);
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
