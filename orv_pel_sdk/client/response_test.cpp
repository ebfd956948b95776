/*
 * Pins down how failing answers become error records, which header values are kept, where body
 * excerpts are cut, how the retry delay grows and what the copy checks accept. The cases feed
 * literal input to the functions and compare the results; server_of unwraps the server record for
 * the tests that look inside an error.
 */
#include "orv_pel_sdk/client/response.h"
#include "orv_pel_sdk/client/retry.h"

#include <gtest/gtest.h>

namespace orv_pel_sdk {
namespace {

using platform::http::Headers;

// The returned reference points into e, so the optional has to outlive its use.
const PelError& server_of(const std::optional<PelSdkError>& e) {
  // Static, so that the reference handed out after a reported failure stays valid and the caller's
  // remaining checks can still run.
  static const PelError none;
  if (!e || !e->get<PelSdkError::Server>()) {
    ADD_FAILURE() << "no server error";
    return none;
  }
  return e->get<PelSdkError::Server>()->error;
}

TEST(ErrorForStatusTest, StatusesBelow400Pass) {
  // The body holds a readable error record, yet 399 is below the limit: the status alone decides.
  EXPECT_FALSE(client::error_for_status(399, {}, R"({"Error":{"Code":"X"}})"));
}

struct BodyCase {
  std::string body;
  std::string code;
  std::string message;
  std::optional<std::string> request_id;
};

TEST(ErrorForStatusTest, BodyReadingsFallBackInOrder) {
  const Headers headers{{"x-pel-request-id", "h1"}};
  // An id in the body beats the header's h1. The two objects whose Error is null or a text still
  // give a record, with empty code and message, while input that is no JSON object ends as
  // UnknownError with the body as its message.
  const std::vector<BodyCase> cases = {
      {"", "UnknownError", "", "h1"},
      {R"({"Error":{"Code":"NoSuchFile","Message":"m","RequestId":"b1"}})", "NoSuchFile", "m", "b1"},
      {R"({"code":"C","message":"M"})", "C", "M", "h1"},
      {R"({"Error":null})", "", "", "h1"},
      {R"({"Error":"text"})", "", "", "h1"},
      {"<html>", "UnknownError", "<html>", "h1"},
      {"[", "UnknownError", "[", "h1"},
  };
  for (const auto& c : cases) {
    auto e = client::error_for_status(400, headers, c.body);
    const PelError& record = server_of(e);
    EXPECT_EQ(record.code, c.code) << c.body;
    EXPECT_EQ(record.message, c.message) << c.body;
    EXPECT_EQ(record.request_id, c.request_id) << c.body;
    EXPECT_EQ(record.status, 400) << c.body;
  }
}

TEST(ErrorForStatusTest, DisplayAndConversion) {
  // The header is sent in mixed case, is found all the same and appears in the map under its
  // lower-case name.
  auto e = client::error_for_status(
      404, {{"X-Pel-Request-Id", "r1"}}, R"({"Error":{"Code":"NoSuchFile","Message":"file not found"}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->to_string(), "pel server error: [NoSuchFile] file not found (request_id=r1) (status=404)");
  const KivError kiv = from_pel_error(*e);
  ASSERT_TRUE(kiv.is_server());
  EXPECT_EQ(kiv.server()->code, "NoSuchFile");
  EXPECT_EQ(kiv.server()->status_code, 404);
  EXPECT_EQ(kiv.server()->request_id, "r1");
  EXPECT_EQ(kiv.server()->header.at("x-pel-request-id"), "r1");

  const KivError client = from_pel_error(PelSdkError::invalid_response("empty response body"));
  ASSERT_TRUE(client.is_client());
  EXPECT_EQ(client.client()->message, "invalid response: empty response body");
}

TEST(ResponseInfoTest, UnusableRequestIdIsNotReplacedByALaterName) {
  // The first id holds a control byte, so it is missing from the map and the id stays empty
  // although x-request-id is usable. The names h and H fall on one key, where the later value b
  // replaces a.
  const Headers headers{{"x-pel-request-id", "a\x01"}, {"x-request-id", "clean"}, {"h", "a"}, {"H", "b"}};
  const ResponseInfo info = client::response_info(200, headers);
  EXPECT_EQ(info.request_id, "");
  EXPECT_EQ(info.headers.at("h"), "b");
  EXPECT_EQ(info.headers.count("x-pel-request-id"), 0u);
  // An error record leaves the id unset where ResponseInfo has an empty string.
  EXPECT_EQ(server_of(client::error_for_status(500, headers, "")).request_id, std::nullopt);
}

TEST(BodySnippetTest, CutsAt16KiBAndReplacesACutCharacter) {
  const std::string full(16384, 'a');
  std::string truncated = full;
  truncated.append("...(truncated)");
  // Exactly 16384 bytes still fit and get no suffix.
  EXPECT_EQ(client::body_snippet(full), full);
  EXPECT_EQ(client::body_snippet(std::string(20000, 'a')), truncated);
  // With the two bytes added below, the body has 16385. The cut keeps only C3, which becomes one
  // U+FFFD, and the byte over the limit brings the suffix.
  std::string cut(16383, 'a');
  cut.append("\xC3\xA9");  // the two-byte character straddles the limit
  std::string replaced(16383, 'a');
  replaced.append("\xEF\xBF\xBD...(truncated)");
  EXPECT_EQ(client::body_snippet(cut), replaced);
  EXPECT_EQ(client::body_snippet("a\xFFz"), "a\xEF\xBF\xBDz");
}

TEST(RetryTest, DelayDoublesUpToTheCapWithoutOverflow) {
  using namespace std::chrono;
  const nanoseconds base = milliseconds(100), cap = seconds(30);
  EXPECT_EQ(client::retry_delay(base, cap, 0), milliseconds(100));
  EXPECT_EQ(client::retry_delay(base, cap, 2), milliseconds(400));
  // 100 ms times 2^8 is 25.6 s and still under the cap; 2^9 would give 51.2 s, so 30 s is
  // returned.
  EXPECT_EQ(client::retry_delay(base, cap, 8), milliseconds(25600));
  EXPECT_EQ(client::retry_delay(base, cap, 9), cap);
  // The base times 2^40 does not fit into 64-bit nanoseconds, and for the next count the shift
  // itself would be out of range.
  EXPECT_EQ(client::retry_delay(base, cap, 40), cap);
  EXPECT_EQ(client::retry_delay(base, cap, 4'000'000'000u), cap);
}

TEST(RetryTest, OnlyTimeoutsAndConnectFailuresAreRetryable) {
  using platform::http::ErrorKind;
  EXPECT_TRUE(PelSdkError::http({ErrorKind::Timeout, "t"}).is_retryable());
  EXPECT_TRUE(PelSdkError::http({ErrorKind::Connect, "c"}).is_retryable());
  EXPECT_FALSE(PelSdkError::http({ErrorKind::Reset, "r"}).is_retryable());
  EXPECT_FALSE(PelSdkError(PelSdkError::Http{HttpFailure::body_read("b")}).is_retryable());
  EXPECT_FALSE(PelSdkError::client("x").is_retryable());
  // Even a 503 is not retryable: it is a server error and not a transport failure.
  EXPECT_FALSE(client::error_for_status(503, {}, "")->is_retryable());
}

TEST(RetryTest, DetailEndsTheChainAfterSevenCauses) {
  HttpFailure f;
  f.text = "top";
  f.timeout = true;
  // Exactly seven causes already bring the closing "...".
  f.causes = {"1", "2", "3", "4", "5", "6", "7"};
  EXPECT_EQ(client::error_detail(PelSdkError::Http{f}),
            "http error: top; http={timeout:true, connect:false, request:false, body:false, "
            "status:None}; source_chain=top <- 1 <- 2 <- 3 <- 4 <- 5 <- 6 <- 7 <- ...");
  EXPECT_EQ(client::error_detail(PelSdkError::client("x")), "client error: x");
}

TEST(CopyChecksTest, StatusAndEtag) {
  EXPECT_TRUE(check_copy_file_status(" SUCCESS\n"));
  // A word that merely resembles success is refused, and the message quotes it.
  auto failed = check_copy_file_status("succeeded");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "invalid response: copy_file response status is not Success: succeeded");
  EXPECT_FALSE(check_copy_file_status(""));
  UploadPartCopyOutput part;
  part.etag = "  ";
  EXPECT_EQ(require_etag(part).error().to_string(),
            "invalid response: upload_part_copy response missing ETag");
}

}  // namespace
}  // namespace orv_pel_sdk
