/*
 * Tests the list-object-versions decoder from the envelope down to the owner of a delete marker.
 * One test reads a full page with object and array entries; the other checks defaults, the lists
 * that accept null, and the exact text of errors. Each body goes through from_json, so the
 * envelope reader is covered along the way.
 */
#include "kiv_sdk/records/list_versions.h"

#include <gtest/gtest.h>

namespace kiv_sdk {
namespace {

std::string error_of(std::string_view body) {
  auto res = ListObjectVersionsOutputResponse::from_json(body);
  return res ? std::string("ok") : res.error().message;
}

TEST(KivListVersions, ReadsARealisticPage) {
  // The first version carries a "hashCrc32c" key that the record does not know and must skip. The
  // delete markers show a full owner, an owner with a misspelt key, and an empty entry.
  auto res = ListObjectVersionsOutputResponse::from_json(R"({"success": 0, "payload": {
    "startAfter": "s", "startAfterVersionId": "sv", "commonPrefix": ["p/"],
    "objects": [{"key": "k", "lastModified": "t", "etag": "e", "isLatest": true, "size": 5,
                 "storageClass": "IA", "versionId": "v1", "deleteMarker": false,
                 "hashCrc64ecma": "9", "userMeta": [{"key": "a", "value": "b"}], "hashCrc32c": "x"},
                ["k2", "t2", "e2", true, 6]],
    "delimiter": "/", "encodingType": "url", "isTruncated": true, "keyMarker": "km",
    "maxKeys": 1000, "nextKeyMarker": "nk", "nextVersionIdMarker": "nv", "prefix": "p",
    "versionIdMarker": "vm",
    "deleteMarkers": [{"key": "d", "lastModified": null, "isLatest": true, "versionId": "dv",
                       "owner": {"ID": "o"}}, {"owner": {"id": "x"}}, {}]}})");
  ASSERT_TRUE(res) << res.error().to_string();
  const ListObjectVersionsOutput& p = res->payload;
  EXPECT_EQ(p.start_after_version_id, "sv");
  EXPECT_EQ(p.common_prefix, (std::vector<std::string>{"p/"}));
  ASSERT_EQ(p.objects.size(), 2u);
  // Comparing with false requires a value to be present; an empty optional would not match.
  EXPECT_EQ(p.objects[0].delete_marker, false);
  EXPECT_EQ(p.objects[0].storage_class, "IA");
  EXPECT_EQ(p.objects[1].key, "k2");
  EXPECT_EQ(p.objects[1].last_modified, "t2");
  EXPECT_TRUE(p.objects[1].is_latest);
  EXPECT_EQ(p.objects[1].size, 6);
  // This checks for absence: the five-element array stops before deleteMarker, and a stored false
  // would fail here.
  EXPECT_FALSE(p.objects[1].delete_marker);
  EXPECT_EQ(p.max_keys, 1000);
  EXPECT_EQ(p.version_id_marker, "vm");
  ASSERT_EQ(p.delete_markers.size(), 3u);
  EXPECT_EQ(p.delete_markers[0].owner.id, "o");
  EXPECT_FALSE(p.delete_markers[0].last_modified);
  // The lower-case "id" is not recognised, so the owner was read but kept its empty id.
  EXPECT_EQ(p.delete_markers[1].owner.id, "");
  EXPECT_EQ(p.delete_markers[2].owner.id, "");
}

TEST(KivListVersions, DefaultsNullsAndErrors) {
  auto empty = ListObjectVersionsOutputResponse::from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload, ListObjectVersionsOutput{});
  auto nulls = ListObjectVersionsOutputResponse::from_json(
      R"({"payload": {"objects": null, "commonPrefix": null}})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->payload.objects.empty());

  struct Case {
    std::string_view body;
    std::string_view message;
  };
  // 2147483648 is 2^31, one above the 32-bit maximum. Null fails for deleteMarkers and owner but
  // passes for the optional deleteMarker flag, and a second owner is a duplicate even when both
  // are empty.
  const Case cases[] = {
      {R"({"payload": {"maxKeys": 2147483648}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"payload": {"maxKeys": -1}})", "ok"},
      {R"({"payload": {"maxKeys": "1000"}})", "invalid type: string \"1000\", expected i32"},
      {R"({"payload": {"deleteMarkers": null}})", "invalid type: null, expected a sequence"},
      {R"({"payload": {"deleteMarkers": [{"owner": null}]}})",
       "invalid type: null, expected struct Owner"},
      {R"({"payload": {"deleteMarkers": [{"owner": {}, "owner": {}}]}})",
       "duplicate field `owner`"},
      {R"({"payload": {"objects": [{"deleteMarker": null}]}})", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.body), c.message) << c.body;
}

}  // namespace
}  // namespace kiv_sdk
