/*
 * Checks the decoding of version listings and multipart-upload listings: records in keyed and
 * array form, defaults for what is missing, and exact error texts. The error_of helper takes the
 * record type as its template argument and gives "ok" when the body decodes, so acceptance and
 * refusal are tested in the same way.
 */
#include "orv_kiv_sdk/records/list_versions.h"

#include <gtest/gtest.h>

#include "orv_kiv_sdk/records/list_uploads.h"
#include "platform/json/testing/error_of.h"

namespace orv_kiv_sdk {
namespace {

using platform::json::test_support::error_of;

// Mixes both record forms within one array, since each element may choose its own form.
TEST(PublicListVersions, ReadsAPage) {
  auto r = ListObjectVersionsOutput::from_json(R"({"Name": "b", "Prefix": "p", "KeyMarker": "k",
      "VersionIdMarker": "v", "MaxKeys": 2, "Delimiter": "/", "IsTruncated": true,
      "EncodingType": "url", "NextKeyMarker": "nk", "NextVersionIdMarker": "nv",
      "CommonPrefixes": [{"Prefix": "p/c/"}],
      "Versions": [{"Key": "a", "LastModified": null, "ETag": "e", "IsLatest": true, "Size": 3,
                    "Owner": {"ID": "o"}, "StorageClass": "ARCHIVE", "VersionId": "v1",
                    "HashCrc64ecma": "7", "UserMeta": [["m", "n"]], "Type": "Normal"},
                   ["k", "t", "e", true, 42]],
      "DeleteMarkers": [["d", null, true], {"Key": "d2", "Owner": {"ID": "x"}, "VersionId": "dv"}]})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->next_version_id_marker, "nv");
  ASSERT_EQ(r->versions.size(), 2u);
  EXPECT_EQ(r->versions[0].storage_class, StorageClass::Archive);
  // The metadata item ["m", "n"] is in array form, so its key and value come from position alone.
  EXPECT_EQ(r->versions[0].user_meta, (std::vector<MetaItem>{{"m", "n"}}));
  EXPECT_EQ(r->versions[1].size, 42);
  EXPECT_TRUE(r->versions[1].is_latest);
  // The array ended after size, the fifth of eleven fields, so owner and everything after it keep
  // their defaults.
  EXPECT_EQ(r->versions[1].owner.id, "");
  EXPECT_EQ(r->delete_markers[0].key, "d");
  EXPECT_FALSE(r->delete_markers[0].last_modified);
  EXPECT_TRUE(r->delete_markers[0].is_latest);
  EXPECT_EQ(r->delete_markers[0].version_id, "");
  EXPECT_EQ(r->delete_markers[1].owner.id, "x");
  EXPECT_EQ(*ListObjectVersionsOutput::from_json("{}"), ListObjectVersionsOutput{});
  EXPECT_EQ(*ListObjectVersionsOutput::from_json("[]"), ListObjectVersionsOutput{});
  // The lower-case first letter makes this an unknown member, so the flag keeps its default of
  // false.
  EXPECT_FALSE(ListObjectVersionsOutput::from_json(R"({"isTruncated": true})")->is_truncated);
}

TEST(PublicListVersions, Errors) {
  using T = ListObjectVersionsOutput;
  EXPECT_EQ(error_of<T>(R"({"Versions": null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(error_of<T>(R"({"Versions": [{"Owner": null}]})"),
            "invalid type: null, expected struct Owner");
  EXPECT_EQ(error_of<T>(R"({"Versions": [{"Size": "42"}]})"),
            "invalid type: string \"42\", expected i64");
  EXPECT_EQ(error_of<T>(R"({"Versions": [{"IsLatest": "true"}]})"),
            "invalid type: string \"true\", expected a boolean");
  // One above the largest signed 64-bit integer: it must be refused, not wrapped to a negative
  // count.
  EXPECT_EQ(error_of<T>(R"({"MaxKeys": 9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected isize");
  EXPECT_EQ(error_of<T>(R"({"IsTruncated": true, "IsTruncated": true})"),
            "duplicate field `IsTruncated`");
  // Thirteen elements match the key table and the fourteenth is one too many; the message speaks
  // of trailing characters, not of a wrong length.
  EXPECT_EQ(error_of<T>(R"(["","","","",0,"",false,"","","",[],[],[],1])"), "trailing characters");
  // Only the first 20 characters are compared, which is exactly the expected text, so the list of
  // variants that follows is not checked here.
  EXPECT_EQ(error_of<T>(R"({"Versions": [{"StorageClass": "ia"}]})").substr(0, 20),
            "unknown variant `ia`");
  EXPECT_EQ(error_of<T>(R"({"Versions": [{"StorageClass": 5}]})"), "expected value");
  // The object form of a storage class is accepted inside a version as well.
  EXPECT_EQ(error_of<T>(R"({"Versions": [{"StorageClass": {"IA": null}}]})"), "ok");
  EXPECT_EQ(error_of<T>("null"), "invalid type: null, expected struct ListObjectVersionsOutput");
}

// The member "uploads" differs from "Uploads" in case and must be ignored; the size check of 2
// below would fail if its element were added.
TEST(PublicListUploads, ReadsAndRejects) {
  using T = ListMultipartUploadsOutput;
  auto r = T::from_json(R"({"Bucket": "b", "MaxUploads": -1, "NextUploadIdMarker": "n",
      "CommonPrefixes": [{"Prefix": "p/"}], "uploads": [{"Key": "ignored"}],
      "Uploads": [{"Key": "k", "UploadId": "u", "Owner": {"ID": "o"}, "StorageClass": "IA",
                   "Initiated": "2024-01-01T00:00:00Z"}, ["k2", "u2"]]})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->max_uploads, -1);
  ASSERT_EQ(r->uploads.size(), 2u);
  EXPECT_EQ(r->uploads[0].initiated, "2024-01-01T00:00:00Z");
  // Fields not named in the initializer take their defaults, so this also proves that the short
  // array left them untouched.
  EXPECT_EQ(r->uploads[1], (ListedUpload{.key = "k2", .upload_id = "u2"}));
  EXPECT_EQ(*T::from_json("{}"), T{});
  EXPECT_EQ(*T::from_json("[]"), T{});
  EXPECT_EQ(error_of<T>(R"({"Uploads": null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(error_of<T>(R"({"Uploads": [{"UploadId": null}]})"),
            "invalid type: null, expected a string");
  // An upload has five fields, so the sixth element is refused. The empty object and the two nulls
  // before it are valid.
  EXPECT_EQ(error_of<T>(R"({"Uploads": [["k", "u", {}, null, null, 1]]})"), "trailing characters");
  // A whole number written with a decimal point still counts as floating point and is not
  // converted.
  EXPECT_EQ(error_of<T>(R"({"MaxUploads": 1000.0})"),
            "invalid type: floating point `1000.0`, expected isize");
  // Repeating a key is an error even when both values are the same.
  EXPECT_EQ(error_of<T>(R"({"NextUploadIdMarker": "a", "NextUploadIdMarker": "a"})"),
            "duplicate field `NextUploadIdMarker`");
  EXPECT_EQ(error_of<T>(R"({"Uploads": [{"StorageClass": true}]})"), "expected value");
  EXPECT_EQ(error_of<T>(R"({"Uploads": [{"Initiated": null, "StorageClass": null}]})"), "ok");
  EXPECT_EQ(error_of<T>("null"), "invalid type: null, expected struct ListMultipartUploadsOutput");
}

}  // namespace
}  // namespace orv_kiv_sdk
