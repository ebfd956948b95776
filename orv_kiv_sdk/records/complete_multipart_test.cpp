/*
 * Checks the readers of the file status and completed multipart answers. Bodies are decoded from
 * literals, then compared with whole structs or with the exact error message. The cases cover
 * objects and positional arrays, defaults for absent members, and the different treatment of null
 * in optional and plain members.
 */
#include "orv_kiv_sdk/records/complete_multipart.h"

#include <gtest/gtest.h>

#include "orv_kiv_sdk/records/file_status.h"

namespace orv_kiv_sdk {
namespace {

TEST(PublicFileStatus, Reads) {
  auto empty = GetFileStatusOutput::from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, GetFileStatusOutput{});
  // The size is signed and its range is not checked, so a negative number comes through unchanged.
  EXPECT_EQ(GetFileStatusOutput::from_json(R"({"Size": -1})")->size, -1);
  EXPECT_EQ(GetFileStatusOutput::from_json(R"({"CRC64": "123"})")->crc64, "123");
  // LastModified is optional, so null means no value. Type is a plain text, and the same null
  // fails there, as the last check shows.
  EXPECT_FALSE(GetFileStatusOutput::from_json(R"({"LastModified": null})")->last_modified);
  // Three of the seven positions are given; the members after LastModified keep their defaults.
  auto arr = GetFileStatusOutput::from_json(R"(["k", 5, "2024-01-01T00:00:00Z"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr,
            (GetFileStatusOutput{.key = "k", .size = 5, .last_modified = "2024-01-01T00:00:00Z"}));
  EXPECT_EQ(GetFileStatusOutput::from_json(R"({"Size": "100"})").error().message,
            "invalid type: string \"100\", expected i64");
  // 1e3 is a whole number in value, but the exponent makes it a floating point literal, so it is
  // refused. The message shows it as 1000.0, not as written.
  EXPECT_EQ(GetFileStatusOutput::from_json(R"({"Size": 1e3})").error().message,
            "invalid type: floating point `1000.0`, expected i64");
  EXPECT_EQ(GetFileStatusOutput::from_json(R"({"CRC64": 123})").error().message,
            "invalid type: integer `123`, expected a string");
  EXPECT_EQ(GetFileStatusOutput::from_json(R"({"Type": null})").error().message,
            "invalid type: null, expected a string");
}

TEST(PublicCompleteMultipart, Reads) {
  auto full = CompleteMultipartUploadOutput::from_json(R"({"Bucket": "b", "Key": "k",
      "ETag": "\"e-2\"", "Location": "/b/k",
      "CompletedParts": [{"PartNumber": 1, "ETag": "p1", "Size": 5, "LastModified": "t"},
                         [10001, "p2"]]})");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->location, "/b/k");
  ASSERT_EQ(full->completed_parts->size(), 2u);
  EXPECT_EQ((*full->completed_parts)[0], (UploadedPart{1, "p1", 5, "t"}));
  // The second part came as a two-element array, so its size stays 0 and its date stays unset. Its
  // number, 10001, is taken without an upper limit of 10000.
  EXPECT_EQ((*full->completed_parts)[1], (UploadedPart{10001, "p2", 0, std::nullopt}));

  EXPECT_EQ(*CompleteMultipartUploadOutput::from_json("{}"), CompleteMultipartUploadOutput{});
  // An empty list is a present value with no parts, unlike the null in the next check, which gives
  // no value at all.
  EXPECT_EQ(CompleteMultipartUploadOutput::from_json(R"({"CompletedParts": []})")->completed_parts,
            std::vector<UploadedPart>{});
  EXPECT_FALSE(
      CompleteMultipartUploadOutput::from_json(R"({"CompletedParts": null})")->completed_parts);
  EXPECT_EQ(CompleteMultipartUploadOutput::from_json(R"({"CompletedParts": [{"PartNumber": 1.0}]})")
                .error()
                .message,
            "invalid type: floating point `1.0`, expected isize");
  // The null fills the fifth position, CompletedParts, and is valid there. The error comes from
  // the sixth element, which has no key to go to.
  EXPECT_EQ(
      CompleteMultipartUploadOutput::from_json(R"(["b", "k", "e", "l", null, 1])").error().message,
      "trailing characters");
  EXPECT_EQ(CompleteMultipartUploadOutput::from_json(R"({"Location": "a", "Location": "b"})")
                .error()
                .message,
            "duplicate field `Location`");
}

}  // namespace
}  // namespace orv_kiv_sdk
