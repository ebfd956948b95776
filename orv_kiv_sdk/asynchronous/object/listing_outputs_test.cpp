/*
 * Pins down how listing pages are completed after the JSON is parsed. Metadata decoding is tested
 * on its own with a table of cases, while the page readers run on in-memory answers through the
 * fixture's runtime. Besides the converted fields, the tests fix what must stay unconverted:
 * object keys, the date inside a prefix's content, and the common prefixes of a versions page. The
 * last test covers the error texts.
 */
#include "orv_kiv_sdk/asynchronous/object/listing_outputs.h"

#include <gtest/gtest.h>

#include "orv_kiv_sdk/asynchronous/object/testing_response.h"

namespace orv_kiv_sdk::asynchronous::object {
namespace {

using testing_response::answer;
using Map = std::map<std::string, std::string>;

TEST(UserMetaToMap, DecodesAndFiltersPairs) {
  struct Case {
    std::string name;
    std::vector<MetaItem> items;
    Map expected;
  };
  // The results are exact maps, so a pair that should have been skipped fails the case as well. A
  // key that is exactly the prefix becomes the empty key and is kept. In "a+b%41%zz" only "%41" is
  // a valid escape, giving "a+bA%zz"; the plus does not turn into a space.
  const std::vector<Case> cases = {
      {"prefix dropped, value decoded",
       {{"x-kiv-meta-Color", "red%20car"}},
       {{"Color", "red car"}}},
      {"prefix in capitals kept", {{"X-KIV-META-a", "1"}}, {{"X-KIV-META-a", "1"}}},
      {"exactly the prefix", {{"x-kiv-meta-", "v"}}, {{"", "v"}}},
      {"plus and bad escapes stay", {{"k", "a+b%41%zz"}}, {{"k", "a+bA%zz"}}},
      {"not UTF-8 dropped, others kept", {{"bad", "%E9"}, {"good", "ok"}}, {{"good", "ok"}}},
      {"bad key dropped", {{"%E9", "v"}}, {}},
      {"later key wins", {{"x-kiv-meta-k", "1"}, {"k", "2"}}, {{"k", "2"}}},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_meta_to_map(c.items), c.expected);
  }
}

using ListingParseTest = testing_response::ReaderTest;

TEST_F(ListingParseTest, ObjectsPageFinishesDatesAndMetadata) {
  // The page mixes the forms a date can take: a full one, an empty text, and one with a fraction
  // of a second. Metadata appears both directly on an object and inside a prefix's content.
  const std::string body = R"({"Name":"b","EncodingType":"url","IsTruncated":true,
    "Contents":[{"Key":"a%2Fb","LastModified":"2024-01-02T03:04:05Z",
                 "UserMeta":[{"Key":"x-kiv-meta-m","Value":"v%21"}]},
                {"Key":"c","LastModified":""}],
    "CommonPrefixes":[{"Prefix":"p/","LastModified":"2024-01-02T03:04:05.5Z",
                       "Content":{"Key":"p/","LastModified":"2024-01-02T03:04:05Z",
                                  "UserMeta":[{"Key":"k","Value":"w"}]}}]})";
  RequestInfo info;
  info.request_id = "rid";
  auto page = run(parse_list_objects_type2(answer(body), info));
  ASSERT_TRUE(page) << page.error().format_message();
  EXPECT_EQ(page->request_info.request_id, "rid");
  ASSERT_EQ(page->contents.size(), 2u);
  EXPECT_EQ(page->contents[0].key, "a%2Fb");  // never decoded
  EXPECT_TRUE(page->contents[0].last_modified_time);
  // The text must be gone once the time is set; the two fields take turns.
  EXPECT_FALSE(page->contents[0].last_modified);
  // Both steps show here: "x-kiv-meta-m" loses its prefix and "v%21" is decoded to "v!".
  EXPECT_EQ(page->contents[0].meta, (Map{{"m", "v!"}}));
  // An empty date text counts as no date and does not fail the page.
  EXPECT_FALSE(page->contents[1].last_modified_time);
  ASSERT_EQ(page->common_prefixes.size(), 1u);
  const ListedCommonPrefix& prefix = page->common_prefixes[0];
  EXPECT_TRUE(prefix.last_modified_time);
  ASSERT_TRUE(prefix.content);
  EXPECT_EQ(prefix.content->meta, (Map{{"k", "w"}}));
  // The content's own date is left as read.
  EXPECT_TRUE(prefix.content->last_modified);
  EXPECT_FALSE(prefix.content->last_modified_time);
}

// The prefix here carries a date and metadata that the objects reader would convert, so the empty
// fields below show that the versions reader leaves them alone.
TEST_F(ListingParseTest, VersionsPageLeavesCommonPrefixesAsRead) {
  const std::string body = R"({"Versions":[{"Key":"k","VersionId":"v1",
      "LastModified":"2024-01-02T03:04:05Z","UserMeta":[{"Key":"a","Value":"b"}]}],
    "DeleteMarkers":[{"Key":"d","LastModified":"2024-01-02T03:04:05Z"}],
    "CommonPrefixes":[{"Prefix":"p/","LastModified":"2024-01-02T03:04:05Z",
                       "Content":{"Key":"p/","UserMeta":[{"Key":"k","Value":"w"}]}}]})";
  auto page = run(parse_list_object_versions(answer(body), RequestInfo{}));
  ASSERT_TRUE(page) << page.error().format_message();
  ASSERT_EQ(page->versions.size(), 1u);
  EXPECT_TRUE(page->versions[0].last_modified_time);
  EXPECT_EQ(page->versions[0].meta, (Map{{"a", "b"}}));
  ASSERT_EQ(page->delete_markers.size(), 1u);
  EXPECT_TRUE(page->delete_markers[0].last_modified_time);
  ASSERT_EQ(page->common_prefixes.size(), 1u);
  EXPECT_FALSE(page->common_prefixes[0].last_modified_time);
  EXPECT_TRUE(page->common_prefixes[0].content->meta.empty());
}

TEST_F(ListingParseTest, BadDatesAndBodiesFail) {
  auto bad_date = run(parse_list_objects_type2(
      answer(R"({"Contents":[{"Key":"a","LastModified":"yesterday"}]})"), RequestInfo{}));
  ASSERT_FALSE(bad_date);
  // The message quotes the offending text, and one bad entry fails the whole page.
  EXPECT_EQ(bad_date.error().client()->message, "parse date time error with input yesterday");
  auto not_json = run(parse_list_object_versions(answer("<xml/>"), RequestInfo{}));
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().client()->message, "parse json error");
  // An object without any members is a valid, empty page, so missing lists are not errors.
  auto empty = run(parse_list_objects_type2(answer("{}"), RequestInfo{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->contents.empty());
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::object
