/*
 * Exercises the list-objects decoder through its public from_json: a full page, defaults and
 * nulls, and a table of exact error messages. The bodies mix object and array forms to pin down
 * that keys match by exact spelling and that array elements match by position. The message texts
 * are part of what is checked, so renaming a record's struct label or key breaks these tests.
 */
#include "kiv_sdk/records/list_objects.h"

#include <gtest/gtest.h>

namespace kiv_sdk {
namespace {

// Folds both outcomes into one string, so the error table can list accepted bodies as "ok" next to
// failing ones.
std::string error_of(std::string_view body) {
  auto res = ListObjectsType2OutputResponse::from_json(body);
  return res ? std::string("ok") : res.error().message;
}

TEST(KivListObjects, ReadsARealisticPage) {
  // The first object has an unknown "extra" key with nested content, which must be skipped whole.
  // The second is a four-element array, shorter than the key table.
  auto res = ListObjectsType2OutputResponse::from_json(R"({
    "success": 0,
    "payload": {
      "isTruncated": true, "startAfter": "a/", "keyCount": 2,
      "nextContinuationToken": "tok", "commonPrefix": ["a/b/"],
      "objects": [
        {"key": "a/1", "lastModified": "2024-01-02T03:04:05.000Z", "etag": "\"e1\"",
         "size": 12, "storageClass": "STANDARD", "hashCrc64ecma": "123",
         "userMeta": [{"key": "k", "value": "v"}, {"Key": "K", "Value": "V"}],
         "hashCrc32c": "77", "extra": {"x": [1]}},
        ["a/2", null, "e", 3]
      ]
    }
  })");
  ASSERT_TRUE(res) << res.error().to_string();
  const ListObjectsType2Output& p = res->payload;
  EXPECT_TRUE(p.is_truncated);
  EXPECT_EQ(p.start_after, "a/");
  EXPECT_EQ(p.key_count, 2);
  EXPECT_EQ(p.next_continuation_token, "tok");
  EXPECT_EQ(p.common_prefix, (std::vector<std::string>{"a/b/"}));
  ASSERT_EQ(p.objects.size(), 2u);
  EXPECT_EQ(p.objects[0].key, "a/1");
  EXPECT_EQ(p.objects[0].last_modified, "2024-01-02T03:04:05.000Z");
  EXPECT_EQ(p.objects[0].size, 12);
  EXPECT_EQ(p.objects[0].storage_class, "STANDARD");
  EXPECT_EQ(p.objects[0].hash_crc32c, "77");
  // The two items use different key spellings and must decode alike.
  EXPECT_EQ(p.objects[0].user_meta, (std::vector<MetaItem>{{"k", "v"}, {"K", "V"}}));
  // Decoding leaves meta alone even though user_meta has entries.
  EXPECT_TRUE(p.objects[0].meta.empty());
  EXPECT_EQ(p.objects[1].key, "a/2");
  // The null in second position reads as an empty optional, not as an error.
  EXPECT_FALSE(p.objects[1].last_modified);
  EXPECT_EQ(p.objects[1].etag, "e");
  EXPECT_EQ(p.objects[1].size, 3);
  // The array ended before this position, so the field keeps its default.
  EXPECT_FALSE(p.objects[1].user_meta);
  EXPECT_EQ(p.request_info, RequestInfo{});
}

TEST(KivListObjects, DefaultsAndNulls) {
  auto empty = ListObjectsType2OutputResponse::from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->success, 0);
  EXPECT_EQ(empty->payload, ListObjectsType2Output{});

  // A success value of 7 still decodes without error; the number is only passed on.
  auto nulls = ListObjectsType2OutputResponse::from_json(
      R"({"success": 7, "payload": {"objects": null, "commonPrefix": null}})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->success, 7);
  EXPECT_TRUE(nulls->payload.objects.empty());
  EXPECT_FALSE(nulls->payload.common_prefix);

  auto present = ListObjectsType2OutputResponse::from_json(R"({"payload": {"commonPrefix": []}})");
  ASSERT_TRUE(present);
  // An empty list must come back as a present, empty vector, unlike the null case above.
  EXPECT_EQ(present->payload.common_prefix, std::vector<std::string>{});

  // Other spellings of the keys are skipped.
  auto other = ListObjectsType2OutputResponse::from_json(
      R"({"payload": {"Objects": [1], "IsTruncated": true, "objects": [{"Size": "x"}]}})");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->payload.is_truncated);
  // The entry still counts: its only key "Size" is unknown, so the string "x" is skipped instead
  // of failing as a number.
  EXPECT_EQ(other->payload.objects.size(), 1u);

  // The envelope also has an array form, with success first and payload second.
  auto arr = ListObjectsType2OutputResponse::from_json(R"([0, {"isTruncated": true}])");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->payload.is_truncated);

  auto meta = ListObjectsType2OutputResponse::from_json(
      R"({"payload": {"objects": [{"userMeta": [{"key": "a", "value": "b"}, {"Key": "a", "Value": "b"}]}]}})");
  ASSERT_TRUE(meta);
  const auto& items = *meta->payload.objects[0].user_meta;
  EXPECT_EQ(items[0], items[1]);
}

TEST(KivListObjects, Errors) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  // The keyCount 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, whereas
  // -1 passes because no lower bound is applied. Null is fine for the objects list but not for an
  // element in it. A repeated key fails even if its first value was null, and 1.0 is refused for
  // an integer despite having no fraction.
  const Case cases[] = {
      {R"({"payload": null})", "invalid type: null, expected struct ListObjectsType2Output"},
      {R"({"success": 1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"success": "0"})", "invalid type: string \"0\", expected i32"},
      {R"({"success": true})", "invalid type: boolean `true`, expected i32"},
      {R"({"payload": {"keyCount": "12"}})", "invalid type: string \"12\", expected isize"},
      {R"({"payload": {"keyCount": 9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected isize"},
      {R"({"payload": {"keyCount": -1}})", "ok"},
      {R"({"payload": {"objects": [null]}})", "invalid type: null, expected struct ListedObject"},
      {R"({"payload": {"objects": [{"lastModified": null, "lastModified": "t"}]}})",
       "duplicate field `lastModified`"},
      {R"({"payload": {"objects": [{"userMeta": [{"Key": "a", "key": "b"}]}]}})",
       "duplicate field `Key`"},
      {R"({"payload": {"objects": [{"userMeta": [{"value": "a", "Value": "b"}]}]}})",
       "duplicate field `Value`"},
      {R"({"payload": {"objects": [{"size": 1.0}]}})",
       "invalid type: floating point `1.0`, expected i64"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.body), c.message) << c.body;
}

}  // namespace
}  // namespace kiv_sdk
