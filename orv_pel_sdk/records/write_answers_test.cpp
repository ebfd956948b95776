/*
 * Pins how the write answers decode from object and array bodies, and the exact text of their
 * errors. A body goes through from_json and is compared field by field, with a whole aggregate or,
 * through error_of, with a message. Members not named in an expected aggregate stand for defaults
 * that decoding must leave as they are.
 */
#include "orv_pel_sdk/records/write_answers.h"

#include <gtest/gtest.h>

#include "platform/json/testing/error_of.h"

namespace orv_pel_sdk {
namespace {

using platform::json::test_support::error_of;

TEST(PelWriteAnswers, ReadsEachAnswer) {
  // The hash is the largest u64. "ETag" and "VersionID" differ from known keys in case alone, so
  // they must be skipped and not overwrite "e" and "v".
  auto put = PutFileOutput::from_json(R"({"InstanceID": "i", "SpaceID": "s", "FilePath": "f",
      "Size": 5, "Etag": "e", "Meta": {"k": "v"}, "HashCrc64Ecma": 18446744073709551615,
      "CreatedAt": 1, "UpdatedAt": -1, "VersionId": "v", "ETag": "x", "VersionID": "y"})");
  ASSERT_TRUE(put) << put.error().to_string();
  EXPECT_EQ(put->etag, "e");
  EXPECT_EQ(put->meta, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(put->hash_crc64_ecma, 18446744073709551615u);
  EXPECT_EQ(put->updated_at, -1);
  EXPECT_EQ(put->version_id, "v");

  auto only_path = PutFileOutput::from_json(R"({"FilePath": "f", "Meta": null})");
  ASSERT_TRUE(only_path);
  EXPECT_EQ(*only_path, (PutFileOutput{.file_path = "f"}));
  // An array may stop after index 2, the required path; later members keep their defaults.
  EXPECT_EQ(*PutFileOutput::from_json(R"(["i", "s", "f"])"),
            (PutFileOutput{.instance_id = "i", .space_id = "s", .file_path = "f"}));

  // An unknown key is skipped along with its nested value.
  auto meta =
      SetMetaOutput::from_json(R"({"FilePath": "f", "ContentType": {"a": [1]}, "UpdatedAt": 3})");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->updated_at, 3);

  // By position, null is the meta, 7 the hash, 1 created_at and 2 updated_at.
  auto done =
      CompleteMultipartUploadOutput::from_json(R"(["i", "s", "f", 10, "e", null, 7, 1, 2])");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->size, 10);
  EXPECT_EQ(done->hash_crc64_ecma, 7u);
  EXPECT_EQ(done->updated_at, 2);
}

TEST(PelWriteAnswers, Errors) {
  EXPECT_EQ(error_of<PutFileOutput>("{}"), "missing field `FilePath`");
  EXPECT_EQ(error_of<SetMetaOutput>("{}"), "missing field `FilePath`");
  EXPECT_EQ(error_of<CompleteMultipartUploadOutput>("{}"), "missing field `FilePath`");
  // An empty array also reports 2: the number is the index of the missing FilePath, not the
  // element count.
  EXPECT_EQ(error_of<PutFileOutput>("[]"),
            "invalid length 2, expected struct PutFileOutput with 10 elements");
  EXPECT_EQ(error_of<PutFileOutput>(R"(["i", "s"])"),
            "invalid length 2, expected struct PutFileOutput with 10 elements");
  EXPECT_EQ(error_of<SetMetaOutput>("[]"),
            "invalid length 2, expected struct SetMetaOutput with 4 elements");
  // The wrong type at index 0 is reported before the short length.
  EXPECT_EQ(error_of<CompleteMultipartUploadOutput>("[1]"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of<CompleteMultipartUploadOutput>("[]"),
            "invalid length 2, expected struct CompleteMultipartUploadOutput with 9 elements");
  // The eleventh value is left over after ten were read; for a completion the tenth is already too
  // many.
  EXPECT_EQ(error_of<PutFileOutput>(R"(["i","s","f",0,"",{},0,0,0,"",1])"), "trailing characters");
  EXPECT_EQ(error_of<CompleteMultipartUploadOutput>(R"(["i","s","f",0,"",{},0,0,0,""])"),
            "trailing characters");
  EXPECT_EQ(error_of<PutFileOutput>(R"({"FilePath": "f", "HashCrc64Ecma": -1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of<PutFileOutput>(R"({"FilePath": "f", "HashCrc64Ecma": "1"})"),
            "invalid type: string \"1\", expected u64");
  // Null is accepted for Meta but not for a text member.
  EXPECT_EQ(error_of<PutFileOutput>(R"({"FilePath": "f", "VersionId": null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(error_of<PutFileOutput>(R"({"FilePath": "f", "Meta": {"k": 1}})"),
            "invalid type: integer `1`, expected a string");
  // A repeated key fails even when both values are equal.
  EXPECT_EQ(error_of<PutFileOutput>(R"({"FilePath": "f", "FilePath": "f"})"),
            "duplicate field `FilePath`");
  // A number written with a fraction is refused even though 1.0 is whole.
  EXPECT_EQ(error_of<PutFileOutput>(R"({"FilePath": "f", "Size": 1.0})"),
            "invalid type: floating point `1.0`, expected i64");
  EXPECT_EQ(error_of<SetMetaOutput>("null"), "invalid type: null, expected struct SetMetaOutput");
}

}  // namespace
}  // namespace orv_pel_sdk
