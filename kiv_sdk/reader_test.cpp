/*
 * Tests how a response becomes an output or an error, without a network. The response() helper
 * builds an answer around a scripted body, and the fixture sends it through read_response() with a
 * parser that returns the head it was given, so the tests can inspect exactly what the headers
 * produced. Body collection, JSON parsing and the upload-part parser are exercised with the same
 * scripted responses or with plain strings.
 */
#include "kiv_sdk/reader.h"

#include <deque>

#include <gtest/gtest.h>

#include "kiv_sdk/body_reader.h"
#include "kiv_sdk/records/list_objects.h"
#include "kiv_sdk/upload_part_output.h"
#include "platform/http/testing_run.h"

namespace kiv_sdk::internal {
namespace {

namespace http = platform::http;
using platform::bytes::Bytes;
using platform::http::testing::run_coro;

// A body made of the given chunks, then the end or an error.
class ScriptedBody final : public platform::bytes::ByteStream {
 public:
  ScriptedBody(std::vector<std::string> chunks, std::optional<std::string> error = std::nullopt)
      : chunks_(chunks.begin(), chunks.end()), error_(std::move(error)) {}
  // Hands out one chunk per call in order. After the last, each further call gives the same
  // result: the error if one was set, otherwise the empty optional that marks the end.
  boost::asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next() override {
    if (!chunks_.empty()) {
      std::string chunk = std::move(chunks_.front());
      chunks_.pop_front();
      co_return Bytes::from_string(std::move(chunk));
    }
    if (error_) co_return std::unexpected(*error_);
    co_return std::optional<Bytes>();
  }

 private:
  std::deque<std::string> chunks_;
  std::optional<std::string> error_;
};

// The length is independent of the chunks, so a test can announce too much, too little or, with
// nullopt, nothing.
http::Response response(unsigned status, http::Headers headers, std::vector<std::string> chunks = {},
                        std::optional<std::uint64_t> length = std::nullopt) {
  http::Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.content_length = length;
  r.body = std::make_unique<ScriptedBody>(std::move(chunks));
  return r;
}

struct Parsed {
  RequestInfo info;
  StringMap meta;
};

// Stands in for an output parser and drops the response with its body unread.
boost::asio::awaitable<KivResult<Parsed>> keep_head(TranslatedRequest, http::Response, RequestInfo info,
                                                    StringMap meta, std::uint8_t) {
  co_return Parsed{std::move(info), std::move(meta)};
}

class ReaderTest : public ::testing::Test {
 protected:
  KivResult<Parsed> read(http::Response r) {
    return run_coro(io_, read_response<Parsed>(TranslatedRequest{}, std::move(r), 0, keep_head));
  }
  boost::asio::io_context io_;
};

// Both sides of the boundary: 299 still reaches the parser, 300 is already an error.
TEST_F(ReaderTest, StatusSplitsAtThreeHundred) {
  EXPECT_TRUE(read(response(299, {})));
  auto error = read(response(300, {}));
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().is_server());
}

TEST_F(ReaderTest, ServerErrorsTakeMessageAndEcFromAReadableBody) {
  // The code 7 and request id "r" differ from the HTTP status and the "rid" header, so the checks
  // below show that the head wins over the body.
  const std::string body = R"({"Success":0,"error":{"code":7,"message":"m","ec":"e","request_id":"r"}})";
  struct Case {
    http::Response r;
    unsigned status;
    std::string message, ec;
  };
  std::vector<Case> cases;
  cases.push_back({response(404, {{"x-kiv-request-id", "rid"}}, {}, 0), 404, "", ""});
  cases.push_back({response(500, {{"x-kiv-request-id", "rid"}}, {body.substr(0, 10), body.substr(10)},
                            body.size()),
                   500, "m", "e"});
  // The body is readable, but with no announced length it is not read, so message and ec stay
  // empty.
  cases.push_back({response(503, {{"x-kiv-request-id", "rid"}}, {body}), 503, "", ""});
  cases.push_back({response(400, {{"x-kiv-request-id", "rid"}}, {"not json"}, 8), 400, "", ""});
  // Five bytes arrive where the full length was announced, so the read fails; the caller still
  // gets the server error, only without details.
  cases.push_back({response(500, {{"x-kiv-request-id", "rid"}}, {body.substr(0, 5)}, body.size()), 500,
                   "", ""});
  for (auto& c : cases) {
    auto result = read(std::move(c.r));
    ASSERT_FALSE(result);
    const auto* e = result.error().server();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, std::to_string(c.status));
    EXPECT_EQ(e->status_code, c.status);
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(e->ec, c.ec);
    EXPECT_EQ(e->request_id, "rid");
    EXPECT_EQ(e->host_id, "");
    EXPECT_EQ(e->resource, "");
    EXPECT_EQ(e->header.at("x-kiv-request-id"), "rid");
  }
}

// Covers repeated names and undecodable input. The later request id wins although its case
// differs, the name with %FF appears only among the headers, and the raw byte 0x80 is unusable as
// text, so "high" maps to an empty value.
TEST_F(ReaderTest, HeadersBecomeRequestInfoAndMetadata) {
  auto result = read(response(200, {{"X-Kiv-Meta-My%20Key", "a%2Fb"},
                                    {"x-kiv-meta-bad%FF", "v"},
                                    {"x-kiv-meta-high", "\x80"},
                                    {"x-kiv-request-id", "first"},
                                    {"X-Kiv-Request-Id", "second"}}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->info.request_id, "second");
  EXPECT_EQ(result->info.status_code, 200);
  EXPECT_EQ(result->meta, (StringMap{{"my key", "a/b"}, {"high", ""}}));
  EXPECT_EQ(result->info.header.at("x-kiv-meta-my%20key"), "a%2Fb");
  EXPECT_TRUE(result->info.header.contains("x-kiv-meta-bad%ff"));
}

TEST_F(ReaderTest, BodyCollectionIsCappedAndChecked) {
  auto exact = run_coro(io_, read_response_body(response(200, {}, {"abcd", "ef"}, 6), 6));
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "abcdef");
  // No length is announced here, so the cap has to trip while reading: 4 bytes fit, 4 + 3 = 7 do
  // not.
  auto over = run_coro(io_, read_response_body(response(200, {}, {"abcd", "efg"}), 6));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().client()->message, "response body exceeds 6 bytes");
  // No chunk ever arrives, so the announced 100 alone must trip the cap.
  auto announced_over = run_coro(io_, read_response_body(response(200, {}, {}, 100), 6));
  ASSERT_FALSE(announced_over);
  EXPECT_EQ(announced_over.error().client()->message, "response body exceeds 6 bytes");
  // Without a cap argument 100 bytes are acceptable, and the failure is the shortfall of 40.
  auto short_body = run_coro(io_, read_response_body(response(200, {}, {std::string(60, 'x')}, 100)));
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().client()->message, "stream read error");
  EXPECT_EQ(short_body.error().client()->cause->text, "premature end, expected 100, actual 60");
  EXPECT_EQ(short_body.error().client()->cause->kind, orv_kiv_sdk::KivErrorCauseKind::IoError);
}

TEST(ParseJsonBodyTest, FailsWithAJsonCause) {
  for (const char* bad : {"", "{} x", "[1"}) {
    auto r = parse_json_body<V1ErrorResponse>(bad, V1ErrorResponse::from_json);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().client()->message, "parse json error");
    EXPECT_EQ(r.error().client()->cause->kind, orv_kiv_sdk::KivErrorCauseKind::JsonError);
  }
  // JSON whitespace after the record is allowed, unlike the stray x above.
  EXPECT_TRUE((parse_json_body<V1ErrorResponse>("{} \t\r\n", V1ErrorResponse::from_json)));
}

TEST_F(ReaderTest, UploadPartAnswers) {
  TranslatedRequest request;
  // The answer's headers carry no part number; the parser takes it from the request's query.
  request.query = {{"partNumber", "3"}};
  auto part = run_coro(io_, read_response<UploadPartOutput>(
                                std::move(request),
                                response(200, {{"X-Kiv-ETag", "abc"}, {"ETag", "\"quoted\""}}), 0,
                                parse_upload_part_output));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->part_number, 3);
  // With both headers present in mode 0, X-Kiv-ETag is the one used.
  EXPECT_EQ(part->etag, "abc");
  // This request has no partNumber, so the part number falls back to 1, and the quotes around the
  // ETag are stripped.
  TranslatedRequest second;
  auto mode_one = run_coro(io_, read_response<UploadPartOutput>(
                                    std::move(second), response(200, {{"ETag", "\"quoted\""}}), 1,
                                    parse_upload_part_output));
  EXPECT_EQ(mode_one->part_number, 1);
  EXPECT_EQ(mode_one->etag, "quoted");
  // A 204 is below 300, so it goes to the parser and not to the error path.
  auto aborted = run_coro(io_, read_response<RequestInfoOutput>(TranslatedRequest{},
                                                                response(204, {}), 0,
                                                                parse_request_info_output));
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->request_info.status_code, 204);
}

}  // namespace
}  // namespace kiv_sdk::internal
