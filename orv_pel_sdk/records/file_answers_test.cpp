/*
 * Pins down how the answer records decode, including the exact error texts. The first test covers
 * records that accept an empty body, the second those with required members, where the order of
 * the checks decides which error is reported. error_of gives the error message as text, or "ok"
 * when decoding succeeds.
 */
#include "orv_pel_sdk/records/file_answers.h"

#include <gtest/gtest.h>

#include "platform/json/testing/error_of.h"

namespace orv_pel_sdk {
namespace {

using platform::json::test_support::error_of;

TEST(PelFileAnswers, RecordsWithoutRequiredMembers) {
  // Both forms of an empty body must give the same defaults, since none of these records has a
  // required member.
  for (std::string_view body : {"{}", "[]"}) {
    EXPECT_EQ(*CopyFileOutput::from_json(body), CopyFileOutput{});
    EXPECT_EQ(*RenameFileOutput::from_json(body), RenameFileOutput{});
    EXPECT_EQ(*RenameFolderOutput::from_json(body), RenameFolderOutput{});
    EXPECT_EQ(*DeleteFolderOutput::from_json(body), DeleteFolderOutput{});
    EXPECT_EQ(*AbortMultipartUploadOutput::from_json(body), AbortMultipartUploadOutput{});
  }
  auto copy = CopyFileOutput::from_json(R"({"CopyToInstanceId": "i", "CopyToSpaceId": "s",
      "CopyToFilePath": "f", "Status": " success ", "CopyAt": 9})");
  ASSERT_TRUE(copy);
  // The blanks around the status must survive decoding.
  EXPECT_EQ(copy->status, " success ");
  EXPECT_EQ(copy->copy_at, 9);
  // In the array form position takes the place of the key: the third entry is the folder path.
  EXPECT_EQ(RenameFolderOutput::from_json(R"(["i", "s", "d/", 4])")->folder_path, "d/");
  EXPECT_EQ(DeleteFolderOutput::from_json(R"({"FolderPath": "d/"})")->folder_path, "d/");
  EXPECT_EQ(AbortMultipartUploadOutput::from_json(R"({"FilePath": "f"})")->file_path, "f");
  // The record has four members, so the fifth entry is left over and reported as trailing.
  EXPECT_EQ(error_of<RenameFileOutput>(R"(["i", "s", "f", 1, 2])"), "trailing characters");
  // Leaving out an optional member is fine, but an explicit null is a value of the wrong type.
  EXPECT_EQ(error_of<RenameFileOutput>(R"({"InstanceID": null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(error_of<CopyFileOutput>(R"({"CopyAt": 1.5})"),
            "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(error_of<RenameFileOutput>(R"({"UpdatedAt": "1"})"),
            "invalid type: string \"1\", expected i64");
  // A body that is neither object nor array is reported with the record name from its spec.
  EXPECT_EQ(error_of<DeleteFolderOutput>("1"),
            "invalid type: integer `1`, expected struct DeleteFolderOutput");
}

TEST(PelFileAnswers, RequiredMembersInOrder) {
  struct Case {
    std::string_view message;
    std::string actual;
  };
  // Missing members are reported in key order, so "{}" names FilePath although UploadId is missing
  // too. In arrays the length reported is the index of the first required member not found: "[]"
  // gives 2 because the two optional texts before FilePath are passed over. Keys match by case, so
  // "Etag" leaves the upload's required ETag missing, while the part copy, where it is optional,
  // decodes. Even 1.0 is refused as an i32.
  const Case cases[] = {
      {"missing field `FilePath`", error_of<InitiateMultipartUploadOutput>("{}")},
      {"missing field `UploadId`", error_of<InitiateMultipartUploadOutput>(R"({"FilePath": "f"})")},
      {"ok", error_of<InitiateMultipartUploadOutput>(R"({"FilePath": "f", "UploadId": "u"})")},
      {"invalid length 2, expected struct InitiateMultipartUploadOutput with 4 elements",
       error_of<InitiateMultipartUploadOutput>("[]")},
      {"invalid length 3, expected struct InitiateMultipartUploadOutput with 4 elements",
       error_of<InitiateMultipartUploadOutput>(R"(["i", "s", "f"])")},
      {"missing field `FilePath`", error_of<UploadPartOutput>("{}")},
      {"missing field `PartNumber`", error_of<UploadPartOutput>(R"({"FilePath": "f"})")},
      {"missing field `ETag`",
       error_of<UploadPartOutput>(R"({"FilePath": "f", "PartNumber": 1, "Etag": "e"})")},
      {"invalid length 4, expected struct UploadPartOutput with 6 elements",
       error_of<UploadPartOutput>(R"(["i", "s", "f", 1])")},
      {"invalid length 2, expected struct UploadPartOutput with 6 elements",
       error_of<UploadPartOutput>("[]")},
      {"invalid value: integer `-1`, expected u64",
       error_of<UploadPartOutput>(
           R"({"FilePath": "f", "PartNumber": 1, "ETag": "e", "HashCrc64Ecma": -1})")},
      {"invalid value: integer `2147483648`, expected i32",
       error_of<UploadPartOutput>(R"({"FilePath": "f", "PartNumber": 2147483648})")},
      {"invalid type: floating point `1.0`, expected i32",
       error_of<UploadPartOutput>(R"({"FilePath": "f", "PartNumber": 1.0})")},
      {"ok", error_of<UploadPartOutput>(R"({"FilePath": "f", "PartNumber": -1, "ETag": "e"})")},
      {"missing field `PartNumber`", error_of<UploadPartCopyOutput>(R"({"FilePath": "f"})")},
      {"ok", error_of<UploadPartCopyOutput>(R"({"FilePath": "f", "PartNumber": 1, "Etag": "x"})")},
      {"invalid length 3, expected struct UploadPartCopyOutput with 7 elements",
       error_of<UploadPartCopyOutput>(R"(["i", "s", "f"])")},
      {"invalid length 2, expected struct UploadPartCopyOutput with 7 elements",
       error_of<UploadPartCopyOutput>(R"(["i", "s"])")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.message);
  auto part = UploadPartOutput::from_json(R"({"FilePath": "f", "PartNumber": 3, "ETag": "e"})");
  ASSERT_TRUE(part);
  // The checksum was left out of the body, so the default must remain.
  EXPECT_EQ(part->hash_crc64_ecma, 0u);
  // All seven members by position, which checks that the indexes after the ETag reach the time and
  // then the version.
  auto copy = UploadPartCopyOutput::from_json(R"(["i", "s", "f", 2, "e", 5, "v"])");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->copy_source_version_id, "v");
}

}  // namespace
}  // namespace orv_pel_sdk
