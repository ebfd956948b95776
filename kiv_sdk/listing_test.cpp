// The listing request and the decoding of listed user metadata.
#include "kiv_sdk/listing.h"

#include <gtest/gtest.h>

namespace kiv_sdk {
namespace {

TEST(ListObjectsType2InputTest, QueryFromTheFields) {
  // single_page is set but must not show up in the query, which holds just the fixed list-type.
  EXPECT_EQ(ListObjectsType2Input{.single_page = true}.trans().query, (StringMap{{"list-type", "2"}}));
  // max_keys is 0 on purpose: it is the smallest value that is still sent.
  ListObjectsType2Input full{.prefix = "p/", .delimiter = "/", .start_after = "a",
                             .continuation_token = "t", .max_keys = 0, .null_delimiter = true,
                             .fetch_meta = true};
  EXPECT_EQ(full.trans().query,
            (StringMap{{"prefix", "p/"}, {"delimiter", "/"}, {"list-type", "2"},
                       {"null-delimiter", "true"}, {"start-after", "a"},
                       {"continuation-token", "t"}, {"max-keys", "0"}, {"fetch-meta", "true"}}));
}

TEST(UserMetaMapTest, DecodesAndLowerCasesListedPairs) {
  EXPECT_TRUE(object::user_meta_map(std::nullopt).empty());
  // The first pair loses its prefix and capital letter, and %20 becomes a space. "bad" is dropped
  // because its value is not UTF-8. "Plain" and "plain" fall on one name, so two entries remain of
  // four.
  const std::vector<MetaItem> items = {
      {"x-kiv-meta-Color", "red%20car"}, {"Plain", "a+b%2"}, {"bad", "%FF"}, {"plain", "later"}};
  EXPECT_EQ(object::user_meta_map(items), (StringMap{{"color", "red car"}, {"plain", "later"}}));
}

// Counts add up, 1 + 2 = 3, and objects keep page order. start_after stays "s" from the first
// page, while the empty token of the last page replaces "t1", so no stale token is left behind.
TEST(MergePageTest, FirstPageWholeLaterPagesAppended) {
  std::optional<ListObjectsType2Output> merged;
  ListObjectsType2Output first{.is_truncated = true, .start_after = "s", .key_count = 1,
                               .next_continuation_token = "t1", .objects = {{.key = "a"}}};
  merge_page(merged, first);
  merge_page(merged, {.is_truncated = false, .start_after = "x", .key_count = 2,
                      .common_prefix = std::vector<std::string>{"p/"},
                      .objects = {{.key = "b"}, {.key = "c"}}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->key_count, 3);
  EXPECT_FALSE(merged->is_truncated);
  EXPECT_EQ(merged->start_after, "s");
  EXPECT_EQ(merged->next_continuation_token, "");
  ASSERT_EQ(merged->objects.size(), 3u);
  EXPECT_EQ(merged->objects[2].key, "c");
  EXPECT_EQ(merged->common_prefix, (std::vector<std::string>{"p/"}));
}

}  // namespace
}  // namespace kiv_sdk
