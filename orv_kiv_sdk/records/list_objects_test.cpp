/*
 * Pins down how an object listing body is decoded: field mapping, the array form of records,
 * defaults for missing members, and the exact wording of errors. Small helpers wrap one object in
 * a one-element Contents page, so nested records are tested through the same entry point as whole
 * pages. The error checks compare the message alone, without line and column.
 */
#include "orv_kiv_sdk/records/list_objects.h"

#include <gtest/gtest.h>

namespace orv_kiv_sdk {
namespace {

// Gives "ok" for a body that decodes, so an unexpected success shows up as a plain text mismatch.
std::string error_of(std::string_view body) {
  auto r = ListObjectsType2Output::from_json(body);
  return r ? std::string("ok") : r.error().message;
}

std::string object_error(std::string_view object) {
  return error_of(R"({"Contents": [)" + std::string(object) + "]}");
}

// A failed decode is recorded but does not stop the test; the default object returned lets the
// remaining checks run.
ListedObject object_of(std::string_view object) {
  auto r = ListObjectsType2Output::from_json(R"({"Contents": [)" + std::string(object) + "]}");
  // The streamed text is built only when the check fails, so error() is not called on a successful
  // result.
  EXPECT_TRUE(r) << object << ": " << r.error().to_string();
  return r ? r->contents.at(0) : ListedObject{};
}

// RestoreInfo is in no key table and must be skipped whole, nesting included. The second common
// prefix uses the array form.
TEST(PublicListObjects, ReadsARealisticPage) {
  auto r = ListObjectsType2Output::from_json(R"({
    "Name": "bucket", "Prefix": "dir/", "StartAfter": "", "ContinuationToken": "c",
    "MaxKeys": 1000, "Delimiter": "/", "IsTruncated": true, "EncodingType": "url",
    "KeyCount": 3, "NextContinuationToken": "n",
    "CommonPrefixes": [{"Prefix": "dir/sub/", "LastModified": "2024-01-02T03:04:05Z",
                        "Content": {"Key": "dir/sub/", "Size": 0, "IsDir": true}},
                       ["dir/other/", "t"]],
    "Contents": [{"Key": "dir/a", "LastModified": "2024-01-02T03:04:05.123Z", "ETag": "\"e\"",
                  "Size": 12, "Owner": {"ID": "o"}, "StorageClass": "COLD_ARCHIVE",
                  "HashCrc64ecma": "1234567890123456789", "Type": "Normal",
                  "UserMeta": [{"Key": "k", "Value": "v"}], "HashCrc32c": "42",
                  "RestoreInfo": {"nested": [1, {"a": null}]}}]})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "bucket");
  EXPECT_EQ(r->max_keys, 1000);
  EXPECT_EQ(r->key_count, 3);
  EXPECT_TRUE(r->is_truncated);
  ASSERT_EQ(r->common_prefixes.size(), 2u);
  EXPECT_EQ(r->common_prefixes[0].content->key, "dir/sub/");
  EXPECT_EQ(r->common_prefixes[0].content->is_dir, true);
  EXPECT_EQ(r->common_prefixes[1].prefix, "dir/other/");
  EXPECT_EQ(r->common_prefixes[1].last_modified, "t");
  // The array had two of the three elements, so content stays unset.
  EXPECT_FALSE(r->common_prefixes[1].content);
  const ListedObject& o = r->contents.at(0);
  EXPECT_EQ(o.owner.id, "o");
  EXPECT_EQ(o.storage_class, StorageClass::ColdArchive);
  // The hash is sent as a JSON string and must come back digit for digit.
  EXPECT_EQ(o.hash_crc64ecma, "1234567890123456789");
  EXPECT_EQ(o.user_meta, (std::vector<MetaItem>{{"k", "v"}}));
  // The decoder leaves the derived fields alone, even with UserMeta and LastModified present.
  EXPECT_TRUE(o.meta.empty());
  EXPECT_FALSE(o.last_modified_time);
  EXPECT_EQ(r->request_info, RequestInfo{});
}

TEST(PublicListObjects, DefaultsAndNulls) {
  EXPECT_EQ(*ListObjectsType2Output::from_json("{}"), ListObjectsType2Output{});
  EXPECT_EQ(*ListObjectsType2Output::from_json("[]"), ListObjectsType2Output{});
  EXPECT_TRUE(ListObjectsType2Output::from_json(R"({"Contents": []})")->contents.empty());
  // A negative count is accepted and passed through unchanged.
  EXPECT_EQ(ListObjectsType2Output::from_json(R"({"MaxKeys": -1})")->max_keys, -1);
  // Keys match by case, so this spelling is an unknown member and is ignored without an error.
  EXPECT_EQ(ListObjectsType2Output::from_json(R"({"nextContinuationToken": "x"})")
                ->next_continuation_token,
            "");
  ListedObject nulls = object_of(
      R"({"LastModified": null, "StorageClass": null, "HashCrc32c": null, "IsDir": null, "UserMeta": null})");
  EXPECT_FALSE(nulls.last_modified);
  EXPECT_FALSE(nulls.storage_class);
  EXPECT_FALSE(nulls.user_meta);
  EXPECT_EQ(object_of("{}").owner.id, "");
  EXPECT_EQ(object_of(R"({"Owner": {}})").owner.id, "");
  // The object form names the variant by its key, with null as the value.
  EXPECT_EQ(object_of(R"({"StorageClass": {"IA": null}})").storage_class, StorageClass::Ia);
  // Array elements fill fields in key-table order, and null still counts as a place: it unsets
  // last_modified and the next element goes to etag.
  ListedObject arr = object_of(R"(["k", null, "e", 42])");
  EXPECT_EQ(arr.key, "k");
  EXPECT_FALSE(arr.last_modified);
  EXPECT_EQ(arr.etag, "e");
  EXPECT_EQ(arr.size, 42);
  auto prefix = ListObjectsType2Output::from_json(
      R"({"CommonPrefixes": [{"Prefix": "p", "Content": null}]})");
  EXPECT_FALSE(prefix->common_prefixes[0].content);
}

TEST(PublicListObjects, Errors) {
  struct Case {
    std::string message;
    std::string actual;
  };
  // Variant texts match by case too, but here a mismatch is an error, unlike an unknown key.
  const std::string unknown_class =
      "unknown variant `standard`, expected one of `STANDARD`, `IA`, `ARCHIVE_FR`, "
      "`INTELLIGENT_TIERING`, `COLD_ARCHIVE`, `ARCHIVE`, `DEEP_COLD_ARCHIVE`";
  // MaxKeys and KeyCount report isize while Size reports i64, because they go through different
  // integer readers. The integer 9223372036854775808 is 2^63, one above the largest signed 64-bit
  // value, so it is called an invalid value and not an invalid type.
  const Case cases[] = {
      {"invalid type: null, expected a sequence", error_of(R"({"Contents": null})")},
      {"invalid type: floating point `1.5`, expected isize", error_of(R"({"MaxKeys": 1.5})")},
      {"invalid type: string \"1000\", expected isize", error_of(R"({"MaxKeys": "1000"})")},
      {"invalid value: integer `9223372036854775808`, expected isize",
       error_of(R"({"KeyCount": 9223372036854775808})")},
      {"invalid type: string \"true\", expected a boolean", error_of(R"({"IsTruncated": "true"})")},
      {"invalid type: string \"123\", expected i64", object_error(R"({"Size": "123"})")},
      {"invalid type: integer `123`, expected a string", object_error(R"({"HashCrc64ecma": 123})")},
      {"invalid type: null, expected struct Owner", object_error(R"({"Owner": null})")},
      {"invalid type: null, expected a string", object_error(R"({"ETag": null})")},
      {"invalid type: null, expected a string", object_error(R"({"Type": null})")},
      {unknown_class, object_error(R"({"StorageClass": "standard"})")},
      {"expected value", object_error(R"({"StorageClass": 5})")},
      {"invalid type: integer `5`, expected a string",
       object_error(R"({"UserMeta": [{"Key": "k", "Value": 5}]})")},
      {"duplicate field `Prefix`",
       error_of(R"({"CommonPrefixes": [{"Prefix": "a", "Prefix": "b"}]})")},
      {"invalid type: null, expected struct ListedObject", error_of(R"({"Contents": [null]})")},
      {"invalid type: null, expected struct ListObjectsType2Output", error_of("null")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.message);
}

}  // namespace
}  // namespace orv_kiv_sdk
