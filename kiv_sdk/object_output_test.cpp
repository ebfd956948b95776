/*
 * Feeds hand-built header maps to object::parse_object_headers and checks how the Last-Modified
 * text turns into an optional time or a client error. A single table drives the loop, where an
 * empty error text marks a row that has to parse.
 */
#include "kiv_sdk/object_output.h"

#include <gtest/gtest.h>

namespace kiv_sdk {
namespace {

using platform::time::UtcTime;

// Last-Modified is an RFC 2822 date; empty or absent means none, and a text
// that is no such date fails the answer with the date parser's cause.
TEST(ObjectHeadersTest, LastModifiedIsADateOrAFailure) {
  // This is 08:49:37 UTC, the same instant as 10:49:37 +0200, so that row passes only if the zone
  // offset is applied.
  const UtcTime noon =
      UtcTime(std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + std::chrono::hours(8) +
              std::chrono::minutes(49) + std::chrono::seconds(37));
  const struct {
    platform::http::Headers headers;
    std::optional<UtcTime> expected;
    std::string error;
  } cases[] = {
      {{}, std::nullopt, ""},
      {{{"Last-Modified", ""}}, std::nullopt, ""},
      {{{"Last-Modified", "Sun, 06 Nov 1994 10:49:37 +0200"}}, noon, ""},
      {{{"Last-Modified", "yesterday"}},
       std::nullopt,
       "parse date time error with input yesterday"},
      {{{"Last-Modified", "Sun, 31 Feb 1994 08:49:37 GMT"}, {"Content-Length", "x"}},
       std::nullopt,
       "parse date time error with input Sun, 31 Feb 1994 08:49:37 GMT"},
  };
  for (const auto& c : cases) {
    auto out = object::parse_object_headers(c.headers, RequestInfo{}, {});
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().format_message();
      EXPECT_EQ(out->last_modified, c.expected);
      continue;
    }
    ASSERT_FALSE(out);
    ASSERT_NE(out.error().client(), nullptr);
    // The last row also carries a Content-Length that is no number; the date's message must still
    // be the one reported.
    EXPECT_EQ(out.error().client()->message, c.error);
    ASSERT_TRUE(out.error().client()->cause.has_value());
    EXPECT_EQ(out.error().client()->cause->kind,
              orv_kiv_sdk::KivErrorCauseKind::DateTimeParseError);
  }
}

}  // namespace
}  // namespace kiv_sdk
