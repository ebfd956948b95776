/*
 * Pins the exact output of the shared request steps, since a changed byte there would alter what
 * is signed and sent. Each test feeds literal inputs to one helper and compares whole strings or
 * maps; the steps that can fail are compared by message text through message_of. The cases sit
 * mostly on edges: empty values, the ends of ranges, and inputs that break two rules at once,
 * which fix the order of the checks.
 */
#include "orv_kiv_sdk/internal/request_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orv_kiv_sdk::internal {
namespace {

// Success maps to an empty string, so one comparison covers both outcomes and a table row with an
// empty message means "accepted". The error must be a client error, because client() is
// dereferenced without a check.
std::string message_of(const KivResult<void>& result) {
  return result ? std::string() : result.error().client()->message;
}

TEST(InsertNonEmptyTest, EmptyValueKeepsEarlierValue) {
  RequestStringMap map{{"a", "old"}};
  // An empty value is skipped rather than stored, so it neither clears nor replaces the entry that
  // is already there.
  insert_non_empty(map, "a", "");
  EXPECT_EQ(map.at("a"), "old");
  insert_non_empty(map, "a", "new");
  EXPECT_EQ(map.at("a"), "new");
  insert_if_some(map, "b", "");
  EXPECT_FALSE(map.contains("b"));
}

TEST(SetUploadIdTest, EmptyIdFailsAndAddsNothing) {
  RequestStringMap query;
  EXPECT_EQ(message_of(set_upload_id(query, "")), "empty upload id");
  // The id is refused before the map is touched, so a failed call leaves no empty "uploadId"
  // behind.
  EXPECT_TRUE(query.empty());
  ASSERT_TRUE(set_upload_id(query, "abc"));
  EXPECT_EQ(query.at("uploadId"), "abc");
}

TEST(UriEncodeTest, Table) {
  struct Case {
    std::string_view text;
    std::string_view safe;
    std::string_view encoded;
  };
  // Each byte gets its own escape with two upper-case hex digits: "中" is E4 B8 AD in UTF-8 and
  // gives "%E4%B8%AD", while a tab gives "%09" with its leading zero. The first two rows differ
  // only in `safe`, which decides whether "/" survives.
  const Case cases[] = {
      {"a/b c~", "/", "a/b%20c~"},
      {"a/b c~", "", "a%2Fb%20c~"},
      {"+", "", "%2B"},
      {"*", "", "%2A"},
      {"\n", "", "%0A"},
      {"\t", "", "%09"},
      {"中", "/", "%E4%B8%AD"},
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"", "", ""},
      {"a&b=c#d?e", "", "a%26b%3Dc%23d%3Fe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uri_encode(c.text, c.safe), c.encoded) << c.text;
  }
}

TEST(EncodeCjkCharsTest, OnlyTheIdeographRangeIsEncoded) {
  EXPECT_EQ(encode_cjk_chars("报告 1.pdf"), "%E6%8A%A5%E5%91%8A 1.pdf");
  // Characters outside the range stay raw even when they are not ASCII; U+9FA6 is the first one
  // past its upper end.
  EXPECT_EQ(encode_cjk_chars("é、\u9FA6\"x\""), "é、\u9FA6\"x\"");
  // Both ends of the range are included.
  EXPECT_EQ(encode_cjk_chars("\u4E00\u9FA5"), "%E4%B8%80%E9%BE%A5");
  // Bytes that are not UTF-8 pass through unchanged.
  EXPECT_EQ(encode_cjk_chars("a\xFF"
                             "b"),
            "a\xFF"
            "b");
}

TEST(BuildMetaHeadersTest, NamesAndValues) {
  EXPECT_FALSE(build_meta_headers({}, false).has_value());
  // An empty key yields no header, yet the result is still a present, empty map. Only an empty
  // input map gives nullopt.
  const auto only_empty_key = build_meta_headers({{"", "v"}}, false);
  ASSERT_TRUE(only_empty_key.has_value());
  EXPECT_TRUE(only_empty_key->empty());

  // A key that already has the exact lower-case prefix is not prefixed twice. The match is
  // case-sensitive, so "X-Kiv-Meta-k" counts as a plain key and gets the prefix in front.
  const auto encoded = build_meta_headers(
      {{"Name", "a b"}, {"x-kiv-meta-k", "v"}, {"X-Kiv-Meta-k", "w"}, {"a b", "中"}}, false);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_THAT(*encoded,
              testing::UnorderedElementsAre(testing::Pair("x-kiv-meta-Name", "a%20b"),
                                            testing::Pair("x-kiv-meta-k", "v"),
                                            testing::Pair("x-kiv-meta-X-Kiv-Meta-k", "w"),
                                            testing::Pair("x-kiv-meta-a%20b", "%E4%B8%AD")));

  // The flag leaves the space in the key alone, but the value is encoded all the same.
  const auto raw = build_meta_headers({{"a b", "中"}}, true);
  ASSERT_TRUE(raw.has_value());
  EXPECT_THAT(*raw, testing::ElementsAre(testing::Pair("x-kiv-meta-a b", "%E4%B8%AD")));
}

TEST(CheckBucketNameTest, RulesInOrder) {
  constexpr std::string_view kLength = "invalid bucket name, the length must be [3, 63]";
  constexpr std::string_view kHyphen =
      "invalid bucket name, the bucket name can be neither starting with '-' nor ending with '-'";
  constexpr std::string_view kCharset = "invalid bucket name, the character set is illegal";
  struct Case {
    std::string name;
    std::string_view message;
  };
  // Length is checked first, then hyphens, then characters: "-a" breaks two rules and reports its
  // length. Length counts bytes, so "b" plus a two-byte character has the minimum of 3 and fails
  // only on the character set.
  const Case cases[] = {
      {"ab", kLength},
      {std::string(64, 'a'), kLength},
      {"-a", kLength},
      {"", kLength},
      {"-ab", kHyphen},
      {"ab-", kHyphen},
      {"Abc", kCharset},
      {"a_b", kCharset},
      {"a.b", kCharset},
      {"a b", kCharset},
      {"b\xC3\xBC", kCharset},
      {"a--b", ""},
      {"123", ""},
      {std::string(63, 'a'), ""},
      {"my-bucket", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(check_bucket_name(c.name)), c.message) << c.name;
  }
}

TEST(CopyTransferSettingsTest, KeepsOneListenerAndANonZeroCrc) {
  EXPECT_FALSE(copy_transfer_settings(nullptr, nullptr, nullptr, 0).has_value());

  auto limiter = RateLimiter::create(10, 10);
  auto blocking = std::make_shared<TransferEventSender>();
  auto async = std::make_shared<TransferEventSender>();
  // With both listeners given the blocking one is kept, and a CRC of 0 counts as not set.
  const auto both = copy_transfer_settings(limiter, blocking, async, 0);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->rate_limiter, limiter);
  EXPECT_EQ(both->transfer_listener, blocking);
  EXPECT_FALSE(both->initial_crc64.has_value());

  const auto async_only = copy_transfer_settings(nullptr, nullptr, async, 42);
  ASSERT_TRUE(async_only.has_value());
  EXPECT_EQ(async_only->transfer_listener, async);
  EXPECT_EQ(async_only->initial_crc64, 42u);
}

}  // namespace
}  // namespace orv_kiv_sdk::internal
