/*
 * Pins the texts and numbers of the fixed vocabularies, the edges of the two pattern matchers and
 * the JSON form of a tag set. Conversions are tried in both directions, and near misses show that
 * no trimming or case folding takes place.
 */
#include "orv_kiv_sdk/constant.h"

#include <gtest/gtest.h>

namespace orv_kiv_sdk {
namespace {

TEST(StorageClassTest, ExactTextsOnly) {
  EXPECT_EQ(storage_class_from_text("STANDARD"), StorageClass::Standard);
  EXPECT_EQ(storage_class_from_owned_text("DEEP_COLD_ARCHIVE"), StorageClass::DeepColdArchive);
  // Checks the number itself, because the lookup casts a table index to the enum and a shifted
  // table would show here.
  EXPECT_EQ(static_cast<int>(*storage_class_from_text("ARCHIVE")), 5);
  // Each text is one small step from a valid one, or empty. Both the optional and the
  // error-reporting lookup must refuse it.
  for (std::string_view text : {"standard", "Standard", "STANDARD ", " IA", ""}) {
    EXPECT_EQ(storage_class_from_text(text), std::nullopt) << text;
    auto json = storage_class_visit_str(text);
    ASSERT_FALSE(json.has_value());
    EXPECT_EQ(json.error(), fmt::format("unknown variant `{}`, expected one of `STANDARD`, `IA`, "
                                        "`ARCHIVE_FR`, `INTELLIGENT_TIERING`, `COLD_ARCHIVE`, "
                                        "`ARCHIVE`, `DEEP_COLD_ARCHIVE`",
                                        text));
  }
  // Walks the table itself, so an added storage class is covered by this round trip without a
  // change here.
  for (std::string_view text : storage_class_texts()) {
    auto value = storage_class_visit_str(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(fmt::format("{}", *value), text);
  }
}

TEST(CannedAclTest, ExactTextsOnly) {
  EXPECT_EQ(canned_acl_from_owned_text("public-read"), CannedAcl::PublicRead);
  EXPECT_EQ(static_cast<int>(*canned_acl_from_text("public-read")), 1);
  EXPECT_EQ(canned_acl_from_text("PUBLIC-READ"), std::nullopt);
  EXPECT_EQ(canned_acl_from_text("bucket-owner-entrusted"), CannedAcl::BucketOwnerEntrusted);
  EXPECT_EQ(to_text(CannedAcl::BucketOwnerFullControl), "bucket-owner-full-control");
  EXPECT_EQ(fmt::format("{}", BucketType::Hns), "hns");
  EXPECT_EQ(fmt::format("{}", BucketType::Fns), "fns");
  EXPECT_EQ(fmt::format("{}", AzRedundancy::SingleAz), "single-az");
  EXPECT_EQ(fmt::format("{}", AzRedundancy::MultiAz), "multi-az");
}

TEST(PatternTest, BucketNameAndCjk) {
  EXPECT_EQ(BUCKET_NAME_PATTERN.pattern, "^[a-z0-9-]+$");
  EXPECT_TRUE(BUCKET_NAME_PATTERN.is_match("my-bucket-01"));
  EXPECT_FALSE(BUCKET_NAME_PATTERN.is_match("My_Bucket"));
  EXPECT_FALSE(BUCKET_NAME_PATTERN.is_match(""));
  // Some regex engines let "$" match before a final newline; this matcher must not.
  EXPECT_FALSE(BUCKET_NAME_PATTERN.is_match("bucket\n"));

  EXPECT_TRUE(CJK_PATTERN.is_match("file-\u4e00.txt"));
  EXPECT_TRUE(CJK_PATTERN.is_match("\u9fa5"));
  // These are the direct neighbours of the range, one above U+9FA5 and one below U+4E00.
  EXPECT_FALSE(CJK_PATTERN.is_match("\u9fa6\u4dff"));
  EXPECT_FALSE(CJK_PATTERN.is_match("plain \xe4\xb8"));  // cut short
}

TEST(TagSetTest, Serialize) {
  std::string out;
  ASSERT_TRUE(TagSet{}.serialize(out).has_value());
  EXPECT_EQ(out, "{}");

  out.clear();
  // The quote inside the first value must be escaped, and an empty value is still written rather
  // than left out.
  TagSet two{{{"k1", "v\"1"}, {"a", ""}}};
  ASSERT_TRUE(two.serialize(out).has_value());
  EXPECT_EQ(out, R"({"Tags":[{"Key":"k1","Value":"v\"1"},{"Key":"a","Value":""}]})");

  std::string kept = "prefix";
  // The byte 0xFF never occurs in valid UTF-8, so writing this value fails after the object has
  // already been started. The earlier content of the output must remain unchanged.
  TagSet bad{{{"k", "\xff"}}};
  EXPECT_FALSE(bad.serialize(kept).has_value());
  EXPECT_EQ(kept, "prefix");
}

TEST(ErrorResponseTest, Keys) {
  // The span is copied into a vector because std::span has no equality operator.
  const std::vector<std::string_view> keys(error_response_keys().begin(),
                                           error_response_keys().end());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"Code", "Message", "HostId", "Resource", "EC",
                                                 "Key", "canonical_request", "StringToSign",
                                                 "SignatureProvided"}));
}

}  // namespace
}  // namespace orv_kiv_sdk
