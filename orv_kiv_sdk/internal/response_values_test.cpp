/*
 * Fixes how response texts become values and which bad texts count as errors, as none or as a
 * default. JSON and header-number failures are checked down to the client error's message, while
 * enumerations and checksums are checked by the value they fall back to.
 */
#include "orv_kiv_sdk/internal/response_values.h"

#include <gtest/gtest.h>

#include "orv_kiv_sdk/records/create_multipart.h"

namespace orv_kiv_sdk::internal {
namespace {

TEST(ParseJsonTest, RecordOrParseJsonError) {
  // The unknown "Extra" member is skipped, so a new field in a response does not break parsing.
  const auto record = parse_json<CreateMultipartUploadOutput>(R"({"UploadId":"u1","Extra":1})");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->upload_id, "u1");

  // An empty body, a truncated one, a member of the wrong type and text after the value must all
  // fail the same way.
  for (std::string_view body : {"", "{", R"({"UploadId":1})", "[] x"}) {
    const auto bad = parse_json<CreateMultipartUploadOutput>(body);
    ASSERT_FALSE(bad.has_value()) << body;
    const auto* error = bad.error().client();
    EXPECT_EQ(error->message, "parse json error");
    ASSERT_TRUE(error->cause.has_value());
    EXPECT_EQ(error->cause->kind, KivErrorCauseKind::JsonError);
    EXPECT_FALSE(error->cause->text.empty());
    // The parser knows nothing of the request, so the URL is still empty at this point.
    EXPECT_TRUE(error->request_url.empty());
  }

  const auto service_error = parse_json<ErrorResponse>(R"({"Code":"NoSuchKey","EC":"0026"})");
  ASSERT_TRUE(service_error.has_value());
  EXPECT_EQ(service_error->code, "NoSuchKey");
  EXPECT_EQ(parse_json<ErrorResponse>("").error().client()->message, "parse json error");
}

TEST(GetMapValueI64Test, EntryRules) {
  const RequestStringMap map{{"partNumber", "12"}, {"empty", ""}, {"spaced", " 3"}, {"neg", "-4"}};
  EXPECT_EQ(get_map_value_i64({}, "partNumber", 1).value(), 1);
  // Names match by exact case, so "PartNumber" counts as missing and gives the default.
  EXPECT_EQ(get_map_value_i64(map, "PartNumber", 1).value(), 1);
  EXPECT_EQ(get_map_value_i64(map, "partNumber", 1).value(), 12);
  EXPECT_EQ(get_map_value_i64(map, "neg", 1).value(), -4);
  // A present but empty entry is an error, unlike a missing one; the message ends in the empty
  // text.
  EXPECT_EQ(get_map_value_i64(map, "empty", 1).error().client()->message,
            "parse value error with input ");
  EXPECT_EQ(get_map_value_i64(map, "spaced", 1).error().client()->message,
            "parse value error with input  3");
}

TEST(EnumerationTextsTest, ExactNamesOnly) {
  EXPECT_EQ(parse_storage_class("STANDARD"), StorageClass::Standard);
  EXPECT_EQ(parse_storage_class("DEEP_COLD_ARCHIVE"), StorageClass::DeepColdArchive);
  EXPECT_FALSE(parse_storage_class("standard").has_value());
  // Nothing is trimmed, so a trailing space makes the name unknown.
  EXPECT_FALSE(parse_storage_class("STANDARD ").has_value());
  EXPECT_FALSE(parse_storage_class("").has_value());
  EXPECT_EQ(parse_restore_tier("Standard"), RestoreTier::Standard);
  EXPECT_EQ(parse_restore_tier("Expedited"), RestoreTier::Expedited);
  EXPECT_EQ(parse_restore_tier("Bulk"), RestoreTier::Bulk);
  EXPECT_FALSE(parse_restore_tier("STANDARD").has_value());
}

TEST(ListedCrcTextTest, InvalidTextsGiveTheDefault) {
  EXPECT_EQ(crc64_from_text(""), 0u);
  EXPECT_EQ(crc64_from_text("+"), 0u);
  EXPECT_EQ(crc64_from_text("-1"), 0u);
  // This is 2^64, one more than 64 bits can hold; the next line reads the largest value that fits,
  // with its optional "+".
  EXPECT_EQ(crc64_from_text("18446744073709551616"), 0u);
  EXPECT_EQ(crc64_from_text("+18446744073709551615"), 18446744073709551615u);
  EXPECT_FALSE(crc32c_from_text(std::nullopt).has_value());
  // 2^32 fits the 64-bit parser but not the result type, so it gives none rather than a wrapped 0.
  EXPECT_FALSE(crc32c_from_text("4294967296").has_value());
  EXPECT_FALSE(crc32c_from_text("12a").has_value());
  EXPECT_EQ(crc32c_from_text("4294967295"), 4294967295u);
}

}  // namespace
}  // namespace orv_kiv_sdk::internal
