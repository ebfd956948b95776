#include "kiv_sdk/object.h"

#include <gtest/gtest.h>

#include "platform/time/rfc3339.h"

namespace kiv_sdk {
namespace {

TEST(GetObjectInputTest, RangeAndPartParameters) {
  struct Case {
    std::string range;
    std::int64_t start, end, part;
    std::optional<std::string> expected_range;
    bool part_sent;
  };
  const Case cases[] = {
      {"", -1, -1, -1, std::nullopt, false}, {"", 0, 0, 0, "bytes=0-0", false},
      {"", 5, 4, 2, std::nullopt, true},     {"bytes=10-", 1, 2, -1, "bytes=10-", false},
  };
  for (const auto& c : cases) {
    GetObjectInput input{.key = "k", .range = c.range, .range_start = c.start, .range_end = c.end,
                         .part_number = c.part};
    auto request = input.trans();
    ASSERT_TRUE(request);
    if (c.expected_range) {
      EXPECT_EQ(request->headers.at("Range"), *c.expected_range);
    } else {
      EXPECT_FALSE(request->headers.contains("Range"));
    }
    EXPECT_EQ(request->query.contains("partNumber"), c.part_sent);
  }
  GetObjectInput bad{.range = "10-20"};
  EXPECT_EQ(bad.trans().error().client()->message, "invalid range format");
}

TEST(PutObjectInputTest, HeadersFromTheFields) {
  PutObjectCommon defaults;
  EXPECT_FALSE(defaults.trans()->headers.contains("Content-Length"));
  PutObjectCommon input;
  input.key = "k";
  input.content_type = "text/plain";
  input.meta = {{"my key", "a/b"}, {"", "skipped"}, {"x-kiv-meta-pre", "v"}};
  input.content_length = 0;
  input.expires = *platform::time::parse_rfc3339("2024-01-05T02:03:04Z");
  input.forbid_overwrite = true;
  const auto headers = input.trans()->headers;
  EXPECT_EQ(headers.at("Content-Length"), "0");
  EXPECT_EQ(headers.at("x-kiv-meta-my%20key"), "a%2Fb");
  EXPECT_EQ(headers.at("x-kiv-meta-pre"), "v");
  EXPECT_EQ(headers.at("Expires"), "Fri, 05 Jan 2024 02:03:04 GMT");
  EXPECT_EQ(headers.at("x-kiv-forbid-overwrite"), "true");
  EXPECT_EQ(headers.size(), 6u);
  PutObjectFromBufferInput buffer;
  EXPECT_FALSE(buffer.trans()->body);
  buffer.content = std::vector<std::uint8_t>{1, 2};
  EXPECT_TRUE(buffer.trans()->body);
  EXPECT_EQ(buffer.trans()->headers.at("Content-Length"), "2");
  // The chunks win over the buffer; the body size replaces a caller's length
  // unless the input gives one.
  buffer.chunks = {platform::bytes::Bytes::from_string("ab"), platform::bytes::Bytes::from_string("cde"),
                   platform::bytes::Bytes::from_string("fghi")};
  buffer.headers = {{"Content-Length", "1"}};
  EXPECT_EQ(buffer.trans()->headers.at("Content-Length"), "9");
  buffer.headers.clear();
  buffer.content_length = 5;
  EXPECT_EQ(buffer.trans()->headers.at("Content-Length"), "5");
}

TEST(AppendObjectInputTest, OffsetGoesIntoTheQuery) {
  AppendObjectInput input;
  EXPECT_EQ(input.trans()->query, (StringMap{{"append", ""}, {"offset", "0"}}));
  input.offset = -1;
  EXPECT_EQ(input.trans().error().client()->message, "invalid offset for append object");
}

TEST(ListedChecksumTextTest, ReadsPlainDecimals) {
  const std::pair<std::string, std::uint64_t> crc64[] = {
      {"", 0}, {"-1", 0}, {"18446744073709551616", 0}, {"+7", 7}, {" 7", 0}, {"18446744073709551615", 18446744073709551615ULL}};
  for (const auto& [text, value] : crc64) {
    ListedObject o;
    o.hash_crc64ecma = text;
    EXPECT_EQ(object::parse_u64_text(o), value) << text;
  }
  ListedObject o;
  EXPECT_FALSE(object::parse_u32_text(o));
  o.hash_crc32c = "4294967296";
  EXPECT_FALSE(object::parse_u32_text(o));
  o.hash_crc32c = "4294967295";
  EXPECT_EQ(object::parse_u32_text(o), 4294967295u);
}

}  // namespace
}  // namespace kiv_sdk
