/*
 * Checks the header readers through the templates that callers use, so lookup, visibility,
 * trimming and parsing are exercised together. Most tests build a small list of name and value
 * pairs, read one name and compare the value or the error message. The number tests run tables in
 * which a missing result stands for a failure. Date, body and map tests call their functions
 * directly.
 */
#include "orv_kiv_sdk/internal/header_readers.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace orv_kiv_sdk::internal {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The milliseconds default to 0 because HTTP dates carry whole seconds; only the RFC 3339 case
// passes them.
UtcTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms = 0) {
  return UtcTime(std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(hh) +
                 std::chrono::minutes(mm) + std::chrono::seconds(ss) +
                 std::chrono::milliseconds(ms));
}

TEST(HeaderTextTest, VisibleFirstValueWithoutCase) {
  // The repeated name shows that the first entry wins. "bad" holds bytes above 0x7E and "del" ends
  // in 0x7F, just past the visible range, so both read as empty.
  const Headers headers = {{"x-kiv-request-id", "abc"},
                           {"x-kiv-request-id", "second"},
                           {"bad", "caf\xC3\xA9"},
                           {"tab", "a\tb"},
                           {"lead", "  x"},
                           {"del", "a\x7F"}};
  EXPECT_EQ(get_header_string(headers, "x-kiv-request-id"), "abc");
  EXPECT_EQ(get_header_string(headers, "X-Kiv-Request-Id"), "abc");
  EXPECT_EQ(get_header_str(headers, "bad"), "");
  EXPECT_EQ(get_header_string(headers, "tab"), "a\tb");
  // Text readers keep leading blanks; only the number readers trim.
  EXPECT_EQ(get_header_string(headers, "lead"), "  x");
  EXPECT_EQ(get_header_string(headers, "del"), "");
  EXPECT_EQ(get_header_string(headers, "absent"), "");
  // The space makes this an invalid header name, so the lookup gives none.
  EXPECT_EQ(get_header_string(headers, "x kiv"), "");
  EXPECT_EQ(header_value_to_string("\x01"), "");
  EXPECT_EQ(header_value_to_string("ok"), "ok");
  // A map of copied headers works the same way.
  const HeaderMap map{{"etag", "\"e\""}};
  EXPECT_EQ(get_header_string(map, "ETag"), "\"e\"");
}

TEST(HeaderDecodedTest, PercentDecoding) {
  // Broken escapes such as "%zz", "%4" and a final "%" stay as written, and "+" is not turned into
  // a space. Hex digits work in either case. Only "%FF" loses its value, since the decoded byte is
  // not UTF-8.
  const struct {
    std::string value;
    std::string decoded;
  } cases[] = {
      {"a%20b", "a b"}, {"%zz", "%zz"}, {"%E4%B8%AD", "中"}, {"%FF", ""},
      {"a+b", "a+b"},   {"%4", "%4"},   {"%e4%b8%ad", "中"}, {"100%", "100%"},
  };
  for (const auto& c : cases) {
    const Headers headers = {{"Content-Disposition", c.value}};
    EXPECT_EQ(get_header_decoded(headers, "content-disposition"), c.decoded) << c.value;
  }
}

TEST(HeaderNumberTest, SignedReader) {
  // No row holds the number -1 itself, so a result of -1 shows that the default was used. The last
  // row is non-visible text, which counts as absent and does not fail. The long numbers sit on
  // both int64 limits and one past the upper one.
  const struct {
    std::optional<std::string> value;
    std::optional<std::int64_t> result;  // none: fails
  } cases[] = {
      {std::nullopt, -1},
      {"", -1},
      {"  \t ", -1},
      {" 42 ", 42},
      {"+7", 7},
      {"-5", -5},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"--1", std::nullopt},
      {"\xC3\xA9", -1},
  };
  for (const auto& c : cases) {
    Headers headers;
    // A row without a value leaves the list empty, which tests the absent header.
    if (c.value) headers.emplace_back("n", *c.value);
    const auto result = get_header_i64(headers, "N", -1);
    if (c.result) {
      ASSERT_TRUE(result.has_value()) << *c.value;
      EXPECT_EQ(*result, *c.result);
    } else {
      ASSERT_FALSE(result.has_value()) << *c.value;
      // The failing rows have no outer blanks, so the quoted text equals the input.
      EXPECT_EQ(result.error().client()->message, "parse value error with input " + *c.value);
      EXPECT_FALSE(result.error().client()->cause.has_value());
    }
  }
}

TEST(HeaderNumberTest, MessageQuotesTheTrimmedText) {
  const Headers headers = {{"n", " \t1 2 "}};
  // The outer space and tab are gone from the message while the inner space remains.
  EXPECT_EQ(get_header_i64(headers, "n", 0).error().client()->message,
            "parse value error with input 1 2");
}

TEST(HeaderNumberTest, UnsignedReader) {
  // The first two rows are the largest uint64 and one more. A minus sign is refused even for zero.
  const struct {
    std::string value;
    std::optional<std::uint64_t> result;
  } cases[] = {
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"+0", 0},
      {" 12 ", 12},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
  };
  for (const auto& c : cases) {
    const Headers headers = {{"x-kiv-hash-crc64ecma", c.value}};
    const auto result = get_header_u64(headers, "x-kiv-hash-crc64ecma", 0);
    if (c.result) {
      ASSERT_TRUE(result.has_value()) << c.value;
      EXPECT_EQ(*result, *c.result);
    } else {
      EXPECT_FALSE(result.has_value()) << c.value;
    }
  }
  // The default 9 comes back because the list has no header at all.
  EXPECT_EQ(get_header_u64(Headers{}, "x", 9).value(), 9u);
}

TEST(DateParsersTest, HttpAndRfc3339) {
  // value() shows that parsing succeeded; has_value() then shows that there is no date.
  EXPECT_FALSE(parse_http_date("").value().has_value());
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT").value(), utc(1994, 11, 6, 8, 49, 37));
  // The offset is subtracted: 10:52:37 at +0200 is 08:52:37 UTC.
  EXPECT_EQ(parse_http_date("Tue, 01 Jul 2003 10:52:37 +0200").value(), utc(2003, 7, 1, 8, 52, 37));
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 UT").value(), utc(1994, 11, 6, 8, 49, 37));
  // EST is five hours behind UTC, so 03:49:37 becomes 08:49:37.
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 03:49:37 EST").value(), utc(1994, 11, 6, 8, 49, 37));
  // A valid RFC 3339 time is still an error here; the two parsers do not accept each other's form.
  const auto bad = parse_http_date("2024-05-01T12:34:56Z");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().client()->message, "parse date time error with input 2024-05-01T12:34:56Z");
  ASSERT_TRUE(bad.error().client()->cause.has_value());
  EXPECT_EQ(bad.error().client()->cause->kind, KivErrorCauseKind::DateTimeParseError);

  EXPECT_FALSE(parse_rfc3339_date("").value().has_value());
  // 12:34:56.789 at +08:00 is 04:34:56.789 UTC, with the milliseconds kept.
  EXPECT_EQ(parse_rfc3339_date("2024-05-01T12:34:56.789+08:00").value(),
            utc(2024, 5, 1, 4, 34, 56, 789));
  // A date without a time is not enough for RFC 3339.
  EXPECT_EQ(parse_rfc3339_date("2024-05-01").error().client()->message,
            "parse date time error with input 2024-05-01");
}

TEST(TransStringTest, Utf8OrTheValidationError) {
  EXPECT_EQ(trans_string("héllo").value(), "héllo");
  const auto bad = trans_string("a\xFF");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().client()->message, "trans string error");
  ASSERT_TRUE(bad.error().client()->cause.has_value());
  EXPECT_EQ(bad.error().client()->cause->kind, KivErrorCauseKind::DefaultError);
  // The "a" is at index 0, so the bad byte is reported at index 1.
  EXPECT_EQ(bad.error().client()->cause->text, "invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(GetMapValueTest, ExactLookup) {
  const RequestStringMap map{{"x-kiv-callback", "cb"}};
  EXPECT_EQ(get_map_value(map, "x-kiv-callback"), "cb");
  // Map keys are compared byte for byte, unlike header names, so a different case finds nothing.
  EXPECT_EQ(get_map_value(map, "X-Kiv-Callback"), "");
}

}  // namespace
}  // namespace orv_kiv_sdk::internal
