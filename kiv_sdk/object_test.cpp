/*
 * Checks, without a client or a network, how the fields of an operation's input become the
 * headers, query and body of a TranslatedRequest, and how the checksum texts of a listed object
 * become numbers. Each test fills an input, calls trans() and reads the resulting maps. Inputs
 * that can be refused hand back a result with a client error, the others the request itself.
 */
#include "kiv_sdk/object.h"

#include <gtest/gtest.h>

#include "platform/time/rfc3339.h"

namespace kiv_sdk {
namespace {

// A non-empty range text wins over the two offsets, which otherwise form "bytes=start-end" with
// both ends included. Offsets 5 and 4 run backwards and send no Range, and part numbers -1 and 0
// are not sent.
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
  // An unset length sends no header, while the explicit 0 below is a real length and is sent as
  // "0".
  EXPECT_FALSE(defaults.trans()->headers.contains("Content-Length"));
  PutObjectCommon input;
  input.key = "k";
  input.content_type = "text/plain";
  // Names and values are percent-encoded, an entry with an empty name is dropped, and a name that
  // already has the "x-kiv-meta-" prefix does not get it twice.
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
  // Content-Type, Content-Length, Expires, the overwrite flag and two metadata entries make six,
  // so the entry without a name left nothing behind.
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
  // The chunks hold 2 + 3 + 4 = 9 bytes; neither the 2 of the buffer nor the caller's 1 is sent.
  EXPECT_EQ(buffer.trans()->headers.at("Content-Length"), "9");
  buffer.headers.clear();
  buffer.content_length = 5;
  EXPECT_EQ(buffer.trans()->headers.at("Content-Length"), "5");
}

TEST(AppendObjectInputTest, OffsetGoesIntoTheQuery) {
  AppendObjectInput input;
  EXPECT_EQ(input.trans()->query, (StringMap{{"append", ""}, {"offset", "0"}}));
  // Offset 0 is valid and is the default; the first value below it is refused.
  input.offset = -1;
  EXPECT_EQ(input.trans().error().client()->message, "invalid offset for append object");
}

// Which of a field and an extra header of the same name is sent.
TEST(RequestHeaderPrecedenceTest, FieldOrExtraHeaderAsEachOperationOrdersThem) {
  struct Case {
    const char* name;
    TranslatedRequest request;
    const char* header;
    const char* expected;
  };
  const StringMap extra = {{"Content-Type", "extra/type"}, {"x-kiv-if-match", "extra-tag"}};
  AppendObjectInput append{.content_type = "field/type", .headers = extra};
  AppendObjectInput append_no_type{.headers = extra};
  CopyObjectInput copy{.key = "k", .content_type = "field/type", .headers = extra};
  DeleteObjectInput del{.key = "k", .if_match = "field-tag", .headers = extra};
  SetObjectMetaInput meta{.key = "k", .cache_control = "field", .headers = {{"cache-control", "other"}}};
  // The rows keep their order because the check after the loop reads the metadata row by its
  // index, 4.
  Case cases[] = {
      {"append: the field wins", *append.trans(), "Content-Type", "field/type"},
      {"append: an empty field keeps the extra", *append_no_type.trans(), "Content-Type", "extra/type"},
      {"copy: the field wins", copy.trans(), "Content-Type", "field/type"},
      {"delete: the extra wins", del.trans(), "x-kiv-if-match", "extra-tag"},
      {"metadata: another case is another entry", meta.trans(), "Cache-Control", "field"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.request.headers.at(c.header), c.expected) << c.name;
  EXPECT_EQ(cases[4].request.headers.at("cache-control"), "other");
  EXPECT_EQ(meta.trans().query, (StringMap{{"metadata", ""}}));
  CopyObjectInput bare{.key = "k"};
  const auto copied = bare.trans();
  EXPECT_TRUE(copied.headers.empty());
  EXPECT_EQ(copied.copy_source_key, "");
  EXPECT_EQ(copied.query, (StringMap{{"copyobject", ""}}));
}

TEST(ListedChecksumTextTest, ReadsPlainDecimals) {
  // 18446744073709551616 is one above the 64-bit maximum and reads as 0, as do empty, negative and
  // space-led texts. A leading plus is accepted.
  const std::pair<std::string, std::uint64_t> crc64[] = {
      {"", 0}, {"-1", 0}, {"18446744073709551616", 0}, {"+7", 7}, {" 7", 0}, {"18446744073709551615", 18446744073709551615ULL}};
  for (const auto& [text, value] : crc64) {
    ListedObject o;
    o.hash_crc64ecma = text;
    EXPECT_EQ(object::parse_u64_text(o), value) << text;
  }
  ListedObject o;
  // Unlike the 64-bit reader, this one tells "no value" from 0: an empty text and 4294967296, one
  // above the 32-bit maximum, both give no value.
  EXPECT_FALSE(object::parse_u32_text(o));
  o.hash_crc32c = "4294967296";
  EXPECT_FALSE(object::parse_u32_text(o));
  o.hash_crc32c = "4294967295";
  EXPECT_EQ(object::parse_u32_text(o), 4294967295u);
}

}  // namespace
}  // namespace kiv_sdk
