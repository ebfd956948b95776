/*
 * Pins down the exact results and error texts of the request helpers, together with the operation
 * sets and character patterns of the constants. The helpers are called directly, with no transport
 * or emulator. Where an input breaks two rules at once, the expected message fixes which check
 * runs first, so reordering checks in the helpers shows up here.
 */
#include "kiv_sdk/internal.h"

#include <gtest/gtest.h>

#include "kiv_sdk/constant.h"
#include "platform/crc/crc64.h"
#include "platform/http/headers.h"
#include "platform/time/rfc3339.h"

namespace kiv_sdk::internal {
namespace {

// For client-side errors only: the pointer from client() is dereferenced without a check.
std::string message_of(const KivError& e) { return e.client()->message; }

TEST(UriEncodeTest, EncodesEverythingButUnreservedAndKept) {
  EXPECT_EQ(uri_encode("a b/c", "/"), "a%20b/c");
  EXPECT_EQ(uri_encode("a b/c", ""), "a%20b%2Fc");
  EXPECT_EQ(uri_encode("\x05", ""), "%05");
  EXPECT_EQ(uri_encode("~-._", ""), "~-._");
  // The two UTF-8 bytes of one accented letter are encoded separately, as encoding works on bytes
  // and not on characters.
  EXPECT_EQ(uri_encode("\xC3\xA9", ""), "%C3%A9");
  EXPECT_EQ(uri_encode("", ""), "");
}

TEST(IdentityHeadersTest, RefusesControlBytes) {
  EXPECT_TRUE(identity_headers("a\tb", "svc\x80"));
  // Both values are bad here; the token's message is expected because the token is checked first.
  auto bad_token = identity_headers("a\nb", "s\x01");
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(message_of(bad_token.error()), "invalid JOR token header value");
  auto bad_service = identity_headers("tok", "s\x7f");
  ASSERT_FALSE(bad_service);
  EXPECT_EQ(message_of(bad_service.error()), "invalid user service name header value");
}

TEST(Crc64CombineTest, MatchesTheWholeChecksum) {
  // Appending zero bytes leaves the first checksum unchanged, whatever the second one is.
  EXPECT_EQ(crc64_combine(0x1234, 0x9999, 0), 0x1234u);
  const std::uint64_t a = platform::crc::crc64(std::string_view("1234"));
  const std::uint64_t b = platform::crc::crc64(std::string_view("56789"));
  // The expected value is the checksum of the joined text "123456789"; 5 is the length of the
  // second piece, not of the whole.
  EXPECT_EQ(crc64_combine(a, b, 5), 0x995dc9bbdf1939faULL);
}

TEST(HeaderTextTest, KeepsOnlyVisibleText) {
  EXPECT_EQ(header_text("a\tb ~"), "a\tb ~");
  // One bad byte empties the whole text; the good part before it is not kept.
  EXPECT_EQ(header_text("a\x7f"), "");
  EXPECT_EQ(header_text("a\x80"), "");
}

TEST(ParseDateTimeTest, ReadsRfc3339InUtc) {
  auto none = parse_date_time("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto t = parse_date_time("2024-01-05T10:00:00+08:00");
  ASSERT_TRUE(t && t->has_value());
  // 10:00 at eight hours ahead of UTC is 02:00 UTC on the same day.
  EXPECT_EQ(platform::time::format_rfc3339(**t), "2024-01-05T02:00:00+00:00");
  auto bad = parse_date_time("yesterday");
  ASSERT_FALSE(bad);
  EXPECT_EQ(message_of(bad.error()), "parse date time error with input yesterday");
  EXPECT_EQ(bad.error().client()->cause->kind, orv_kiv_sdk::KivErrorCauseKind::DateTimeParseError);
}

TEST(HeaderReadersTest, ReadDecimalsWithDefaults) {
  const platform::http::Headers headers = {
      {"plus", "+42"}, {"minus", "-42"}, {"space", " 1"}, {"empty", ""},
      {"max", "18446744073709551615"}, {"over", "18446744073709551616"},
      {"twice", "1"}, {"twice", "2"}};
  EXPECT_EQ(*get_header_u64(headers, "plus", 0), 42u);
  EXPECT_EQ(*get_header_i64(headers, "plus", 0), 42);
  EXPECT_EQ(*get_header_i64(headers, "minus", 0), -42);
  EXPECT_EQ(message_of(get_header_u64(headers, "minus", 0).error()),
            "parse value error with input -42");
  // The two blanks before the 1 are one from the message and one from the untrimmed header value.
  EXPECT_EQ(message_of(get_header_u64(headers, "space", 0).error()),
            "parse value error with input  1");
  EXPECT_EQ(*get_header_u64(headers, "empty", 7), 7u);
  EXPECT_EQ(*get_header_u64(headers, "absent", 9), 9u);
  EXPECT_EQ(*get_header_u64(headers, "max", 0), 18446744073709551615ULL);
  // One more than the "max" value, the largest 64-bit unsigned number, so it fails instead of
  // wrapping to 0.
  EXPECT_FALSE(get_header_u64(headers, "over", 0));
  // A repeated header counts with its first value.
  EXPECT_EQ(*get_header_u64(headers, "twice", 0), 1u);
}

TEST(PartParamsTest, ReadsAndWritesThePartNumber) {
  EXPECT_EQ(*part_number_param({}), 1);
  EXPECT_EQ(*part_number_param({{"uploadId", "u"}}), 1);
  EXPECT_EQ(*part_number_param({{"partNumber", "0"}}), 0);
  // Reading lets a negative number through; it is set_part_params that refuses one when writing.
  EXPECT_EQ(*part_number_param({{"partNumber", "-3"}}), -3);
  for (const char* bad : {"", "+", "-", "1.5"}) {
    auto r = part_number_param({{"partNumber", bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(message_of(r.error()), std::string("parse value error with input ") + bad);
  }
  StringMap query;
  ASSERT_TRUE(set_part_params(query, "u", 0, false));
  EXPECT_EQ(query, (StringMap{{"uploadID", "u"}, {"partNumber", "0"}}));
  StringMap negative;
  auto r = set_part_params(negative, "u", -1, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()), "invalid part number");
  // The upload id is already stored when the part number is refused, so the map is left half
  // filled.
  EXPECT_EQ(negative, (StringMap{{"uploadId", "u"}}));
  StringMap empty;
  EXPECT_EQ(message_of(set_part_params(empty, "", 1, true).error()), "empty upload id");
  // An empty id fails before anything is written.
  EXPECT_TRUE(empty.empty());
}

TEST(DescribeTest, ChecksKeyThenTrimmedBucket) {
  EXPECT_EQ(*describe("QueryAKSK", " \tbucket-1\t ", std::nullopt), "QueryAKSK");
  // The bucket "B!" is invalid too, but the empty key is reported first. A key that is present and
  // empty differs from no key, which skips this check, as in the line above.
  EXPECT_EQ(message_of(describe("HeadObject", "B!", std::string_view()).error()),
            "invalid object name");
  EXPECT_EQ(message_of(describe("HeadObject", "ab", std::string_view("k")).error()),
            "invalid bucket name, the length must be [3, 63]");
  EXPECT_EQ(message_of(describe("HeadObject", "-ab", std::string_view("k")).error()),
            "invalid bucket name, the bucket name can be neither starting with '-' nor ending "
            "with '-'");
  EXPECT_EQ(message_of(describe("HeadObject", "aBc", std::string_view("k")).error()),
            "invalid bucket name, the character set is illegal");
}

TEST(ConstantTest, OperationSetsAndPatterns) {
  EXPECT_TRUE(constant::is_upload_operation("UploadPartFromBuffer"));
  EXPECT_FALSE(constant::is_upload_operation("GetObject"));
  EXPECT_TRUE(constant::is_stream_body_operation("PutObject"));
  // Membership goes by the exact operation name, so the file variant does not count along with
  // "PutObject".
  EXPECT_FALSE(constant::is_stream_body_operation("PutObjectFromFile"));
  EXPECT_TRUE(constant::matches_bucket_name_pattern("a-0"));
  EXPECT_FALSE(constant::matches_bucket_name_pattern("a_0"));
  EXPECT_TRUE(constant::is_cjk(0x4E2D));
  EXPECT_FALSE(constant::is_cjk(0x9FA6));
}

}  // namespace
}  // namespace kiv_sdk::internal
