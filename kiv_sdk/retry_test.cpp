// Which failed attempts are tried again, and the wait before the next one.
#include "kiv_sdk/retry.h"

#include <gtest/gtest.h>

namespace kiv_sdk::internal {
namespace {

using orv_kiv_sdk::KivErrorCauseKind;
using std::chrono::milliseconds;

// Builds a server error with just a status and headers, the two parts that should_retry reads.
KivError server(std::int64_t status, std::map<std::string, std::string> header = {}) {
  orv_kiv_sdk::ServerErrorParts parts;
  parts.status_code = status;
  parts.header = std::move(header);
  return KivError::server_error(std::move(parts));
}

// Builds a client error whose cause has the given kind; the two texts play no part in the
// decision.
KivError caused(KivErrorCauseKind kind) {
  return KivError::client_error_with_cause("x", kind, "t");
}

TEST(ShouldRetry, ByErrorAndOperation) {
  struct Case {
    KivError error;
    std::string_view operation;
    bool retry;
  };
  // Each status appears with operations from different tables. A 408 is retried for GetObject but
  // not for CompleteMultipartUpload, while a 500 is retried for both. The last two rows have no
  // cause, so "connection reset" in the message does not make the error retryable.
  const Case cases[] = {
      {server(503), "PutObject", false},
      {server(503), "PutObjectFromBuffer", true},
      {server(429), "GetObject", true},
      {server(408), "CompleteMultipartUpload", false},
      {server(408), "UploadPart", false},
      {server(408), "GetObject", true},
      {server(500), "CompleteMultipartUpload", true},
      {server(500), "AppendObject", false},
      {server(501), "HeadObject", true},
      {server(504), "HeadObject", true},
      {server(404), "HeadObject", false},
      {server(400), "HeadObject", false},
      {server(409), "HeadObject", false},
      {caused(KivErrorCauseKind::HttpRequestError), "AppendObjectFromFile", false},
      {caused(KivErrorCauseKind::HttpRequestError), "GetObject", true},
      {caused(KivErrorCauseKind::IoError), "GetObject", true},
      {caused(KivErrorCauseKind::IoError), "PutObject", false},
      {caused(KivErrorCauseKind::JsonError), "GetObject", false},
      {KivError::client_error("Request failed: connection reset"), "GetObject", false},
      {KivError::client_error("invalid JOR token header value"), "GetObject", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_retry(c.error, 0, 3, c.operation).retry, c.retry)
        << c.operation << " " << c.error.format_message();
  }
}

TEST(ShouldRetry, LimitCountsRetriesAfterTheFirstAttempt) {
  for (std::uint64_t attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(should_retry(server(500), attempt, 3, "GetObject").retry) << attempt;
  }
  // With a limit of 3, attempts 0 to 2 may be followed by another and attempt 3 may not, which
  // makes four sends at most. A limit of 0 allows the first send alone.
  EXPECT_FALSE(should_retry(server(500), 3, 3, "GetObject").retry);
  EXPECT_FALSE(should_retry(server(500), 0, 0, "GetObject").retry);
}

TEST(ShouldRetry, RetryAfterOnlyFromDecimalTexts) {
  struct Case {
    std::map<std::string, std::string> header;
    std::int64_t secs;
  };
  // A negative number is kept here and loses its effect only in retry_wait. The twenty-digit
  // number does not fit 64 bits and reads as 0. In the row with "x" and "9" the capitalized name
  // is chosen before its text is parsed, so the 9 is not used.
  const Case cases[] = {
      {{{"retry-after", "5"}}, 5},
      {{{"retry-after", "+7"}}, 7},
      {{{"retry-after", "-5"}}, -5},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 0},
      {{{"retry-after", ""}}, 0},
      {{{"retry-after", "-"}}, 0},
      {{{"retry-after", "+-5"}}, 0},
      {{{"retry-after", "99999999999999999999"}}, 0},
      {{{"Retry-After", "x"}, {"retry-after", "9"}}, 0},
      {{{"Retry-After", "3"}, {"retry-after", "9"}}, 3},
  };
  for (const auto& c : cases) {
    // The failure text takes the first header, so every row needs at least one.
    EXPECT_EQ(should_retry(server(429, c.header), 0, 3, "GetObject").retry_after_secs, c.secs)
        << c.header.begin()->second;
  }
  // The wait is read from a 429 or 503 only; a 500 with the same header is retried with 0.
  EXPECT_EQ(should_retry(server(500, {{"retry-after", "5"}}), 0, 3, "GetObject").retry_after_secs,
            0);
}

TEST(RetryWait, BackoffAndServerWaitCappedAtTheRequestTimeout) {
  const milliseconds cap(30'000);
  struct Case {
    std::uint64_t attempt;
    std::int64_t retry_after;
    std::int64_t wait_ms;
  };
  // The larger wait wins: at attempt 7 the 10,000 ms backoff beats a server wait of 5 s, while at
  // attempt 0 a wait of 20 s beats 100 ms. A wait of 1,000 s is cut to the 30 s cap, and -5 counts
  // as no server wait. Attempts 64 and 200 would be invalid shift counts if the backoff were
  // computed by shifting.
  const Case cases[] = {
      {0, 0, 100},      {1, 0, 200},        {6, 0, 6'400},          {7, 0, 10'000},
      {200, 0, 10'000}, {0, 5, 5'000},      {7, 5, 10'000},         {0, -5, 100},
      {0, 20, 20'000},  {0, 1'000, 30'000}, {3, INT64_MAX, 30'000}, {64, 0, 10'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_wait(c.attempt, c.retry_after, cap).count(), c.wait_ms)
        << c.attempt << " " << c.retry_after;
  }
  // Under the longest cap (a time-out of no practical limit) a server wait is
  // taken whole, and one whose milliseconds would overflow stops at the cap.
  constexpr std::int64_t kLongest = milliseconds::max().count();
  // The second row is the largest number of whole seconds that fits under the cap, so it is
  // multiplied out and loses the remainder below one second. One second more goes to the cap
  // itself without being multiplied.
  const Case uncapped[] = {
      {0, 20, 20'000},
      {0, kLongest / 1000, kLongest / 1000 * 1000},
      {0, kLongest / 1000 + 1, kLongest},
      {0, INT64_MAX, kLongest},
  };
  for (const auto& c : uncapped) {
    EXPECT_EQ(retry_wait(c.attempt, c.retry_after, milliseconds::max()).count(), c.wait_ms)
        << c.retry_after;
  }
}

}  // namespace
}  // namespace kiv_sdk::internal
