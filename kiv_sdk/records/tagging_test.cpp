/*
 * Checks tag records in both directions: JSON to TagSetPayload, and TagSet to the exact request
 * text. The reading tests go through from_json alone and cover key spellings, nulls, array forms
 * and error messages. The writing test wraps a set with body_of, compares the bytes, then feeds
 * the text back to from_json to show that nothing is lost.
 */
#include "kiv_sdk/records/tagging.h"

#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace kiv_sdk {
namespace {

std::string body_of(const TagSet& set) {
  // The PutObjectTagging body: {"tagSet": <tag set>}.
  std::string out;
  // The writer appends to `out`, so the text is complete only after the outer end_object.
  platform::json::Writer w(out);
  EXPECT_TRUE(w.begin_object());
  EXPECT_TRUE(w.key("tagSet"));
  EXPECT_TRUE(set.serialize(w));
  EXPECT_TRUE(w.end_object());
  return out;
}

TEST(KivTagging, ReadsBothSpellings) {
  const std::vector<Tag> one{{"a", "b"}};
  EXPECT_EQ(TagSetPayload::from_json(R"({"TagSet": {"Tags": [{"Key": "a", "Value": "b"}]}})")
                ->tag_set.tags,
            one);
  EXPECT_EQ(TagSetPayload::from_json(R"({"tagSet": {"tags": [{"key": "a", "value": "b"}]}})")
                ->tag_set.tags,
            one);
  // No payload or tag-set field is required, so {} and [] both pass. In array form a position
  // stands for a field: [null] is a null tag set, and [[null]] is a tag set whose list is null.
  for (std::string_view empty : {"{}", R"({"tagSet": null})", R"({"tagSet": {"tags": null}})",
                                 "[null]", R"([[null]])", "[]"}) {
    auto res = TagSetPayload::from_json(empty);
    ASSERT_TRUE(res) << empty;
    EXPECT_TRUE(res->tag_set.tags.empty()) << empty;
  }
  // From the outside in, the brackets are the payload, the tag set, the tag list and one tag,
  // whose two elements are key and value.
  EXPECT_EQ(TagSetPayload::from_json(R"([[[["a", "b"]]]])")->tag_set.tags, one);
}

TEST(KivTagging, Errors) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  // Duplicate and missing fields are reported under the lower-case spelling, even when the second
  // occurrence was the alias. The "ok" row is a success: the loop puts that word in place of an
  // error message.
  const Case cases[] = {
      {R"({"tagSet": {}, "TagSet": {}})", "duplicate field `tagSet`"},
      {R"({"tagSet": {"tags": [], "Tags": []}})", "duplicate field `tags`"},
      {R"({"tagSet": {"tags": [{"Key": "a", "key": "b", "value": "c"}]}})",
       "duplicate field `key`"},
      {R"({"tagSet": {"tags": [{"key": "a"}]}})", "missing field `value`"},
      {R"({"tagSet": {"tags": [{"value": "a"}]}})", "missing field `key`"},
      {R"({"tagSet": {"tags": [["a"]]}})", "invalid length 1, expected struct Tag with 2 elements"},
      {R"({"tagSet": {"tags": [[]]}})", "invalid length 0, expected struct Tag with 2 elements"},
      {R"({"tagSet": {"tags": [["a", "b"]]}})", "ok"},
      {R"({"tagSet": nul)", "EOF while parsing a value"},
      {R"({"tagSet": nulx})", "expected ident"},
      {R"({"tagSet": 5})", "invalid type: integer `5`, expected struct TagSet"},
      {R"({"tagSet": {"tags": {}}})", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    auto r = TagSetPayload::from_json(c.body);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.message) << c.body;
  }
}

TEST(KivTagging, WritesTheRequestBodyExactly) {
  EXPECT_EQ(body_of(TagSet{}), R"({"tagSet":{"tags":[]}})");
  EXPECT_EQ(body_of(TagSet{{{"k", "v"}}}), R"({"tagSet":{"tags":[{"key":"k","value":"v"}]}})");
  EXPECT_EQ(body_of(TagSet{{{"a", "1"}, {"", ""}}}),
            R"({"tagSet":{"tags":[{"key":"a","value":"1"},{"key":"","value":""}]}})");
  // The quote and the newline are escaped, while the two UTF-8 bytes of the accented letter pass
  // through as they are.
  EXPECT_EQ(body_of(TagSet{{{"q", "say \"hi\"\n\xC3\xA9"}}}),
            "{\"tagSet\":{\"tags\":[{\"key\":\"q\",\"value\":\"say \\\"hi\\\"\\n\xC3\xA9\"}]}}");
  // What is written reads back unchanged.
  TagSet set{{{"x", "y\"z"}, {"\xE2\x82\xAC", "\t"}}};
  auto back = TagSetPayload::from_json(body_of(set));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tag_set, set);
}

}  // namespace
}  // namespace kiv_sdk
