/*
 * Covers the retry rules, the parsing of the server's wait, the back-off and the slow-transfer
 * test, all as plain calls without a network or a clock. Errors are made by two small builders, so
 * a rule row needs only a status, an error code or a header. The numbers sit on both sides of each
 * limit, and a changed comparison makes a case fail.
 */
#include "orv_kiv_sdk/internal/retry.h"

#include <gtest/gtest.h>

namespace orv_kiv_sdk::internal {
namespace {

// The cause kind is what makes this a network error to should_retry; neither text is looked at.
KivError network_error() {
  return KivError::client_error_with_cause("do request error", KivErrorCauseKind::HttpRequestError,
                                           "reset: connection reset by peer");
}

// Leaves all other error fields at their defaults, as the rules read only the status, the code and
// the headers.
KivError server(std::int64_t status, std::string ec = "", HeaderMap header = {}) {
  return KivError::server_error(
      ServerErrorParts{.ec = std::move(ec), .header = std::move(header), .status_code = status});
}

// `name` labels the row in a failure. `expected` holds the wait as well, so a retry with the wrong
// number of seconds fails too.
struct Case {
  const char* name;
  KivError error;
  std::int64_t attempt;
  std::string operation;
  RetryDecision expected;
};

TEST(ShouldRetryTest, Rules) {
  const std::unordered_set<std::string> ecs = {"0026-00000001"};
  // Rows that share an error differ in the operation. "PutObject" sends a stream and is refused,
  // while "PutObjectFromBuffer" can send its body again and is retried; "AppendObjectFromBuffer"
  // has a buffer too but is refused as non-idempotent.
  const std::vector<Case> cases = {
      {"limit reached", server(500), 3, "GetObject", {false, 0}},
      {"network, idempotent", network_error(), 0, "GetObject", {true, 0}},
      {"network, non-idempotent", network_error(), 0, "CreateMultipartUpload", {false, 0}},
      {"network, stream body", network_error(), 0, "PutObject", {false, 0}},
      {"network, append from buffer", network_error(), 0, "AppendObjectFromBuffer", {false, 0}},
      {"network, modify from file", network_error(), 0, "ModifyObjectFromFile", {false, 0}},
      {"network, put from buffer", network_error(), 0, "PutObjectFromBuffer", {true, 0}},
      {"io cause",
       KivError::client_error_with_cause("x", KivErrorCauseKind::IoError, "y"),
       1,
       "HeadObject",
       {true, 0}},
      {"json cause",
       KivError::client_error_with_cause("x", KivErrorCauseKind::JsonError, "y"),
       0,
       "HeadObject",
       {false, 0}},
      {"no cause", KivError::client_error("invalid object name"), 0, "HeadObject", {false, 0}},
      {"408 idempotent", server(408), 0, "HeadObject", {true, 0}},
      {"408 append from buffer", server(408), 0, "AppendObjectFromBuffer", {false, 0}},
      {"409 listed ec", server(409, "0026-00000001"), 0, "PutObjectFromBuffer", {true, 0}},
      {"409 other ec", server(409, "0026-00000002"), 0, "PutObjectFromBuffer", {false, 0}},
      {"409 stream body", server(409, "0026-00000001"), 0, "UploadPart", {false, 0}},
      {"503 with Retry-After", server(503, "", {{"Retry-After", "7"}}), 0, "HeadObject", {true, 7}},
      {"429 lower-case header",
       server(429, "", {{"retry-after", "+3"}}),
       0,
       "HeadObject",
       {true, 3}},
      {"503 bad header", server(503, "", {{"retry-after", "3s"}}), 0, "HeadObject", {true, 0}},
      {"503 stream body", server(503), 0, "PutObject", {false, 0}},
      {"500", server(500), 2, "DeleteObject", {true, 0}},
      {"404", server(404), 0, "HeadObject", {false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is 3 for every row, so only the row with attempt 3 is stopped by it.
    EXPECT_EQ(should_retry(c.error, c.attempt, 3, c.operation, ecs), c.expected);
  }
  // An empty set retries no 409.
  EXPECT_FALSE(should_retry(server(409, ""), 0, 3, "HeadObject", {}).retry);
}

TEST(ParseSignedDecimalTest, Forms) {
  EXPECT_EQ(parse_signed_decimal("+70000"), 70000);
  EXPECT_EQ(parse_signed_decimal("-5"), -5);
  // Both ends of the 64-bit range must parse, and one past the upper end must give none rather
  // than wrap.
  EXPECT_EQ(parse_signed_decimal("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_signed_decimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_signed_decimal("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_signed_decimal(""), std::nullopt);
  EXPECT_EQ(parse_signed_decimal("+"), std::nullopt);
  // Trailing text, even a space, spoils the whole number; no leading part is returned.
  EXPECT_EQ(parse_signed_decimal("1 "), std::nullopt);
  EXPECT_EQ(parse_retry_after("x"), 0);
}

TEST(RetryWaitTest, BackoffAndServerWaitCappedAtTimeout) {
  using std::chrono::milliseconds;
  EXPECT_EQ(retry_wait(0, 0, milliseconds(120000)), milliseconds(100));
  EXPECT_EQ(retry_wait(6, 0, milliseconds(120000)), milliseconds(6400));
  // Attempt 6 takes the last table entry; from attempt 7 on the wait is a flat 10 s rather than
  // 12.8 s.
  EXPECT_EQ(retry_wait(7, 0, milliseconds(120000)), milliseconds(10000));
  // The back-off of 100 ms counts as 0 whole seconds, so the server's 2 s wins.
  EXPECT_EQ(retry_wait(0, 2, milliseconds(120000)), milliseconds(2000));
  // 1600 ms counts as 1 s, which the server's 1 s does not exceed, so the longer back-off stays.
  EXPECT_EQ(retry_wait(4, 1, milliseconds(120000)), milliseconds(1600));
  // A negative server wait is ignored and cannot shorten the back-off.
  EXPECT_EQ(retry_wait(0, -5, milliseconds(120000)), milliseconds(100));
  // A server asking for a day waits no longer than the request time-out.
  EXPECT_EQ(retry_wait(0, 86400, milliseconds(5000)), milliseconds(5000));
  // Checks that the largest value survives the conversion to milliseconds before the cap cuts it
  // down.
  EXPECT_EQ(retry_wait(0, INT64_MAX, milliseconds(120000)), milliseconds(120000));
}

TEST(HighLatencyTest, Rules) {
  // 501 ms is the shortest time that can count; the same transfer at 500 ms below does not.
  EXPECT_TRUE(is_high_latency(100, 501, 1024, "PutObjectFromBuffer"));
  // Ten bytes round down to 0 KiB and still count as slow, whereas a byte count of 0 or less never
  // does.
  EXPECT_TRUE(is_high_latency(100, 900, 10, "GetObjectToFile"));
  EXPECT_FALSE(is_high_latency(100, 500, 1024, "PutObjectFromBuffer"));
  EXPECT_FALSE(is_high_latency(0, 900, 1024, "PutObjectFromBuffer"));
  EXPECT_FALSE(is_high_latency(100, 900, -1, "PutObjectFromBuffer"));
  // Exactly 100 KiB meets the threshold, so it is not slow.
  EXPECT_FALSE(is_high_latency(100, 900, 100 * 1024, "PutObjectFromBuffer"));
  // Among downloads the form that writes to a file counts; a plain "GetObject" does not.
  EXPECT_FALSE(is_high_latency(100, 900, 1024, "GetObject"));
}

}  // namespace
}  // namespace orv_kiv_sdk::internal
