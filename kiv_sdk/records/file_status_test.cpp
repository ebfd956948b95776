/*
 * Checks the file-status decoder on one full body, two type errors and the array form. The
 * lower-case "crc64" counts as an unknown key, so its number neither fails nor replaces "CRC64".
 */
#include "kiv_sdk/records/file_status.h"

#include <gtest/gtest.h>

namespace kiv_sdk {
namespace {

TEST(KivFileStatus, ReadsAndRejects) {
  auto res = GetFileStatusOutput::from_json(R"({"Key": "k", "Size": 5, "LastModified": null,
      "CRC32": "1", "CRC64": "2", "ETag": "e", "Type": "File", "crc64": 7})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->key, "k");
  EXPECT_EQ(res->size, 5);
  EXPECT_FALSE(res->last_modified);
  EXPECT_EQ(res->crc64, "2");
  EXPECT_EQ(res->type, "File");
  EXPECT_EQ(GetFileStatusOutput::from_json(R"({"Size": 5.0})").error().message,
            "invalid type: floating point `5.0`, expected i64");
  EXPECT_EQ(GetFileStatusOutput::from_json(R"({"CRC64": 123})").error().message,
            "invalid type: integer `123`, expected a string");
  // Array elements are matched by position, so the third one lands in last_modified.
  auto arr = GetFileStatusOutput::from_json(R"(["k", 5, "t"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->last_modified, "t");
}

}  // namespace
}  // namespace kiv_sdk
