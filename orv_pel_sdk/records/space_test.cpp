/*
 * Checks the space readers through their two public entry points. The first test fills nearly the
 * whole record, the second covers what absent, null, empty and array forms give, and the third
 * compares exact error messages. The last also probes how deeply a search value may nest. Together
 * they fix the difference between an unset optional and one holding defaults.
 */
#include "orv_pel_sdk/records/space.h"

#include <gtest/gtest.h>

#include "platform/json/testing/error_of.h"

namespace orv_pel_sdk {
namespace {

using platform::json::test_support::error_of;

TEST(PelSpace, ReadsAFullSpace) {
  // Uses the alias "Index" for the space index and repeats "a" inside "Search". The closing
  // "SpaceId" and "OwnerID" differ from the real keys only in case, so they must be skipped as
  // unknown.
  auto res = GetSpaceOutput::from_json(R"({"Space": {
    "InstanceID": "i", "SpaceID": "s", "Name": "n", "DisplayName": "d", "Description": "x",
    "Meta": {"k": "v"}, "OwnerType": "user", "OwnerId": "o",
    "Index": {"IndexEnabled": true, "MetadataConfiguration": {"KeyWordsMetadataKeys": ["a", "b"]}},
    "Quota": {"Quota": "10G", "StorageSizeQuota": "5G", "QuotaBypass": true},
    "SourceSpace": {"SpaceID": "src", "Name": "sn", "Description": "sd"},
    "RecycleBin": {"Enabled": true, "TrashPrefix": ".trash/"},
    "Usage": {"StorageSizeUsed": "1G"},
    "Search": {"a": 1, "b": [true, null], "a": {"x": "y"}},
    "CreatedAt": -1, "UpdatedAt": 2, "SpaceId": "ignored", "OwnerID": "ignored"}})");
  ASSERT_TRUE(res) << res.error().to_string();
  const SpaceInfo& s = res->space;
  // Would read "ignored" if keys were matched without regard to case.
  EXPECT_EQ(s.space_id, "s");
  EXPECT_EQ(s.owner_id, "o");
  ASSERT_TRUE(s.space_index);
  EXPECT_TRUE(s.space_index->index_enabled);
  EXPECT_EQ(s.space_index->metadata_configuration->key_words_metadata_keys,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.quota, (SpaceQuota{"10G", "5G", true}));
  EXPECT_EQ(s.source_space, (SourceSpace{"src", "sn", "sd"}));
  EXPECT_EQ(s.recycle_bin, (RecycleBinInfo{true, ".trash/"}));
  EXPECT_EQ(s.usage, SpaceUsageInfo{"1G"});
  ASSERT_TRUE(s.search);
  // Three entries were given, but the repeated "a" collapses into one key.
  ASSERT_EQ(s.search->fields.size(), 2u);
  // The object from the second "a" has replaced the number 1 from the first.
  EXPECT_EQ(*s.search->fields.at("a").find("x")->as_string(), "y");
  EXPECT_EQ(s.created_at, -1);
}

TEST(PelSpace, DefaultsAndForms) {
  // In `[[]]` the outer array is the answer and its single element, an empty array, is the space.
  for (std::string_view body : {R"({"Space": {}})", "[[]]"}) {
    auto r = GetSpaceOutput::from_json(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(*r, GetSpaceOutput{}) << body;
  }
  for (std::string_view body : {"{}", "[]"})
    EXPECT_EQ(*ListSpacesOutput::from_json(body), ListSpacesOutput{});
  // Null and empty forms side by side: "Quota" is null and stays unset, while "Search" is an empty
  // object and must be set with no fields.
  auto nulls = GetSpaceOutput::from_json(R"({"Space": {"Meta": null, "Quota": null, "Search": {},
      "Index": {"IndexEnabled": true}, "Usage": null}})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->space.quota);
  EXPECT_TRUE(nulls->space.search->fields.empty());
  EXPECT_FALSE(nulls->space.space_index->metadata_configuration);
  // An empty object still creates the quota, unlike the null above.
  auto empty_quota = GetSpaceOutput::from_json(R"({"Space": {"Quota": {}}})");
  EXPECT_EQ(empty_quota->space.quota, SpaceQuota{});
  // The space is given by position, so its third element lands in the name and the rest keep
  // defaults.
  auto arr = ListSpacesOutput::from_json(R"({"Spaces": [["i", "s", "n"]], "NextMarker": "m"})");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->spaces[0].name, "n");
  EXPECT_EQ(arr->next_marker, "m");
  // "KeyWords" is not a known key; the configuration exists because its object was present, but
  // its list stays empty.
  auto keywords = GetSpaceOutput::from_json(
      R"({"Space": {"Index": {"MetadataConfiguration": {"KeyWords": ["a"]}}}})");
  EXPECT_TRUE(keywords->space.space_index->metadata_configuration->key_words_metadata_keys.empty());
}

TEST(PelSpace, Errors) {
  struct Case {
    std::string_view message;
    std::string actual;
  };
  // Null is accepted for the optional members and for "Meta", but not for a space itself or for a
  // list, so those cases fail. "Index" and "SpaceIndex" are tried in both orders, and the error
  // names "SpaceIndex" each time. 9223372036854775808 is one above the largest i64, so it fails as
  // an invalid value rather than an invalid type.
  const Case cases[] = {
      {"missing field `Space`", error_of<GetSpaceOutput>("{}")},
      {"invalid length 0, expected struct GetSpaceOutput with 1 element",
       error_of<GetSpaceOutput>("[]")},
      {"invalid type: null, expected struct SpaceInfo",
       error_of<GetSpaceOutput>(R"({"Space": null})")},
      {"invalid type: null, expected a sequence",
       error_of<ListSpacesOutput>(R"({"Spaces": null})")},
      {"invalid type: null, expected struct SpaceInfo",
       error_of<ListSpacesOutput>(R"({"Spaces": [null]})")},
      {"duplicate field `SpaceIndex`",
       error_of<GetSpaceOutput>(R"({"Space": {"Index": {}, "SpaceIndex": {}}})")},
      {"duplicate field `SpaceIndex`",
       error_of<GetSpaceOutput>(R"({"Space": {"SpaceIndex": {}, "Index": {}}})")},
      {"invalid type: integer `5`, expected a string",
       error_of<GetSpaceOutput>(R"({"Space": {"Quota": {"Quota": 5}}})")},
      {"invalid type: string \"1\", expected i64",
       error_of<GetSpaceOutput>(R"({"Space": {"CreatedAt": "1"}})")},
      {"invalid type: floating point `1.5`, expected i64",
       error_of<GetSpaceOutput>(R"({"Space": {"CreatedAt": 1.5}})")},
      {"invalid value: integer `9223372036854775808`, expected i64",
       error_of<GetSpaceOutput>(R"({"Space": {"UpdatedAt": 9223372036854775808}})")},
      {"invalid type: sequence, expected struct SpaceSearchInfo",
       error_of<GetSpaceOutput>(R"({"Space": {"Search": []}})")},
      {"invalid type: null, expected a sequence",
       error_of<GetSpaceOutput>(
           R"({"Space": {"Index": {"MetadataConfiguration": {"KeyWordsMetadataKeys": null}}}})")},
      {"invalid type: integer `1`, expected a string",
       error_of<GetSpaceOutput>(
           R"({"Space": {"Index": {"MetadataConfiguration": {"KeyWordsMetadataKeys": [1]}}}})")},
      {"invalid type: string \"x\", expected struct SpaceQuota",
       error_of<GetSpaceOutput>(R"({"Space": {"Quota": "x"}})")},
      {"invalid type: integer `1`, expected struct GetSpaceOutput", error_of<GetSpaceOutput>("1")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.message);
  // The search values count against the nesting budget: 2 records and the
  // search object are open, so 124 nested arrays fit and 125 do not.
  auto deep = [](int n) {
    // Builds n arrays inside one another: deep(2) puts `[[]]` under "a".
    return R"({"Space": {"Search": {"a": )" + std::string(n, '[') + std::string(n, ']') + "}}}";
  };
  EXPECT_EQ(error_of<GetSpaceOutput>(deep(124)), "ok");
  // With the three outer levels, 125 arrays make 128 open values, one more than the 127 that the
  // line above shows to pass.
  EXPECT_EQ(error_of<GetSpaceOutput>(deep(125)), "recursion limit exceeded");
}

}  // namespace
}  // namespace orv_pel_sdk
