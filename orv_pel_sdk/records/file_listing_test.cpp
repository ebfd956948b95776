/*
 * Checks the list-files reader from JSON body to finished page. One test reads a page that mixes
 * object and array entries, then two empty bodies; the other runs a table of bodies against exact
 * error messages. The messages are compared whole, so a changed record name, key or number type in
 * the reader's tables shows up here.
 */
#include "orv_pel_sdk/records/file_listing.h"

#include <gtest/gtest.h>

namespace orv_pel_sdk {
namespace {

// Gives "ok" on success, so accepted bodies can sit in the same table as failing ones.
std::string error_of(std::string_view body) {
  auto r = ListFilesOutput::from_json(body);
  return r ? std::string("ok") : r.error().message;
}

TEST(PelFileListing, ReadsAPage) {
  // The numbers sit at the edges of their types: 18446744073709551615 is the largest u64 and
  // 4294967295 the largest u32. The second folder and the third file use the array form, where
  // position replaces the key.
  auto res = ListFilesOutput::from_json(R"({
    "Prefix": "p/", "Marker": "m", "MaxKeys": 100, "NextMarker": "n", "Delimiter": "/",
    "IsTruncated": true,
    "Folders": [{"Folder": "p/d/", "UpdatedAt": 1700000000000}, []],
    "Files": [{"InstanceID": "i", "SpaceID": "s", "FilePath": "p/f", "FileType": "File",
               "StorageClass": "STANDARD", "Meta": {"a": "1", "a": "2"},
               "HashCrc64Ecma": 18446744073709551615, "HashCrc32c": 4294967295, "Size": -1,
               "Etag": "e", "CreatedAt": 1, "UpdatedAt": 2, "ETag": "ignored"},
              {"FilePath": "p/g", "Meta": null, "HashCrc32c": null},
              ["i", "s", "p/h"]]})");
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->max_keys, 100);
  EXPECT_TRUE(res->is_truncated);
  ASSERT_EQ(res->folders.size(), 2u);
  EXPECT_EQ(res->folders[0], (FolderInfo{"p/d/", 1700000000000}));
  // An empty array is a valid folder, since no folder member is required.
  EXPECT_EQ(res->folders[1], FolderInfo{});
  ASSERT_EQ(res->files.size(), 3u);
  const FileInfo& f = res->files[0];
  // "a" appears twice in "Meta", and the later value wins.
  EXPECT_EQ(f.meta, (std::map<std::string, std::string>{{"a", "2"}}));
  EXPECT_EQ(f.hash_crc64_ecma, 18446744073709551615u);
  EXPECT_EQ(f.hash_crc32c, 4294967295u);
  EXPECT_EQ(f.size, -1);
  // "ETag" follows with another value, but keys match by exact case, so it is skipped as unknown
  // and causes no duplicate error.
  EXPECT_EQ(f.etag, "e");
  EXPECT_TRUE(res->files[1].meta.empty());
  EXPECT_FALSE(res->files[1].hash_crc32c);
  // Three elements are enough: the third is the required path, and the members after it keep their
  // defaults.
  EXPECT_EQ(res->files[2].file_path, "p/h");
  EXPECT_EQ(res->request_info, RequestInfo{});
  EXPECT_EQ(*ListFilesOutput::from_json("{}"), ListFilesOutput{});
  EXPECT_EQ(*ListFilesOutput::from_json("[]"), ListFilesOutput{});
}

TEST(PelFileListing, Errors) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  // The length in an array error is the position of the first required member not reached, not the
  // count of elements read: `[]` and `["i", "s"]` both report 2, the index of "FilePath". Integers
  // are range checked by member type, so 4294967296 fails as u32 and 2147483648 as i32, while -1
  // passes for "MaxKeys".
  const Case cases[] = {
      {R"(["", "", 0, "", "", false, [], [], 1])", "trailing characters"},
      {R"({"Files": [{}]})", "missing field `FilePath`"},
      {R"({"Files": [[]]})", "invalid length 2, expected struct FileInfo with 12 elements"},
      {R"({"Files": [["i", "s"]]})", "invalid length 2, expected struct FileInfo with 12 elements"},
      {R"({"Files": [{"FilePath": "f", "Meta": {"a": 1}}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"Files": [{"FilePath": "f", "Meta": []}]})", "invalid type: sequence, expected a map"},
      {R"({"Files": [{"FilePath": "f", "HashCrc32c": 4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"Files": [{"FilePath": "f", "HashCrc32c": -1}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"Files": [{"FilePath": "f", "HashCrc64Ecma": "1"}]})",
       "invalid type: string \"1\", expected u64"},
      {R"({"Files": [{"FilePath": "f", "HashCrc64Ecma": null}]})",
       "invalid type: null, expected u64"},
      {R"({"MaxKeys": 2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"MaxKeys": -1})", "ok"},
      {R"({"Files": null})", "invalid type: null, expected a sequence"},
      {R"({"Files": [null]})", "invalid type: null, expected struct FileInfo"},
      {R"({"Folders": [5]})", "invalid type: integer `5`, expected struct FolderInfo"},
      {R"({"Files": [{"FilePath": "f", "Size": 1.5}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"Files": [{"FilePath": "f", "Size": "10"}]})",
       "invalid type: string \"10\", expected i64"},
      {R"({"Files": [{"FilePath": "f", "FilePath": "f"}]})", "duplicate field `FilePath`"},
      {"true", "invalid type: boolean `true`, expected struct ListFilesOutput"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.body), c.message) << c.body;
}

}  // namespace
}  // namespace orv_pel_sdk
