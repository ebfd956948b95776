
/*
 * Runs the request loop against a scripted local server and checks what the caller gets back, what
 * reached the server and what was logged. The probe translate and handle take the place of a real
 * operation: the first counts its calls in the fixture, the second reads the whole body as text. A
 * test queues its answers first, since each attempt takes the next one, then builds a client and
 * blocks on the loop. The server and the count live as long as the fixture, so their totals add up
 * over several runs in one test.
 */
#include "orv_kiv_sdk/asynchronous/kiv/do_request.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orv_kiv_sdk/asynchronous/internal.h"
#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "platform/log/capture.h"

namespace orv_kiv_sdk::asynchronous::kiv {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using testing_server::ScriptedServer;

struct ProbeOutput {
  std::string body;
  // The loop reads this field by name, through request_info_of, to log a success.
  RequestInfo request_info;
};

// Translates a bodiless GET (or a buffer upload for the append form).
struct ProbeTranslate {
  std::string_view operation;
  // Points into the fixture because the loop takes this object by value; a counter held here would
  // count only in the copy.
  int* calls;
  asio::awaitable<KivResult<ChunksRequest>> operator()(const config::PublicKivConfig&) const {
    ++*calls;
    ChunksRequest request;
    request.operation = operation;
    request.bucket = "bkt";
    request.key = "k";
    if (operation == "AppendObjectFromBuffer") {
      request.method = HttpMethod::Post;
      // Matches the three bytes of "abc" put in the body below.
      request.header["Content-Length"] = "3";
      ChunkList body;
      body.push_back(platform::bytes::Bytes::from_string("abc"));
      request.body = std::move(body);
    }
    co_return request;
  }
};

asio::awaitable<KivResult<ProbeOutput>> parse_probe(ChunksRequest&, http::Response response,
                                                    RequestInfo info, internal::UserMeta) {
  auto body = co_await internal::read_response_body(response);
  // A failed read becomes the attempt's error, which is how a broken body reaches the retry
  // decision.
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return ProbeOutput{std::move(*body), std::move(info)};
}

struct ProbeHandle {
  asio::awaitable<KivResult<ProbeOutput>> operator()(ChunksRequest& request,
                                                     http::Response response) const {
    return internal::handle_response<ProbeOutput>(request, std::move(response), &parse_probe);
  }
};

class DoRequestTest : public ::testing::Test {
 protected:
  std::shared_ptr<PublicKivClient> make_client(std::int64_t max_retry = 3,
                                               std::int64_t timeout_ms = 10'000) {
    auto config = config::default_client_config();
    EXPECT_TRUE(config::resolve_endpoint(config, fmt::format("http://localhost:{}", server_.port()),
                                         "cn-beijing"));
    config.max_retry_count = max_retry;
    config.request_timeout_ms = timeout_ms;
    // The one conflict code listed for retry; ListedConflictIsRetried answers 409 with it.
    config.retryable_409_ecs = {"0026-00000009"};
    config.dns_cache_async_refresh = false;
    auto client = create_client(std::move(config), Credentials{"ak", "sk", ""}, runtime_);
    EXPECT_TRUE(client);
    return *client;
  }

  // The operation goes into the translated request, while the description supplies the name used
  // for the label, the latency check and the retry decision. A test of another operation must
  // therefore pass both, as the append case does.
  KivResult<ProbeOutput> run(std::shared_ptr<PublicKivClient> client,
                             std::string_view operation = "GetObject",
                             KivResult<InputDescription> described = InputDescription{"GetObject",
                                                                                      "bkt", "k"}) {
    return runtime_.block_on(do_request<ProbeOutput, ChunksRequest>(
        std::move(client), std::move(described), GenericOptions{},
        ProbeTranslate{operation, &translations_}, ProbeHandle{}));
  }

  ScriptedServer server_;
  platform::async::Runtime runtime_{platform::async::RuntimeOptions{.worker_threads = 1}};
  int translations_ = 0;
};

TEST_F(DoRequestTest, SuccessIsLoggedWithActionAndReturnsTheOutput) {
  platform::log::ScopedCapture capture(platform::log::Level::Info);
  server_.push(http::ServerResponse{.headers = {{"x-kiv-request-id", "rid-1"}}, .body = "data"});
  auto output = run(make_client());
  ASSERT_TRUE(output) << output.error().format_message();
  EXPECT_EQ(output->body, "data");
  EXPECT_EQ(output->request_info.request_id, "rid-1");
  EXPECT_EQ(output->request_info.status_code, 200);
  // The expected text stops before the cost, which differs from run to run.
  EXPECT_TRUE(capture.sink().contains(
      "do GetObject for bucket bkt and key k succeed, http status: 200, request id: rid-1"));
}

TEST_F(DoRequestTest, DescribeErrorSendsNothing) {
  auto output = run(make_client(), "GetObject",
                    std::unexpected(KivError::client_error("invalid object name")));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().client()->message, "invalid object name");
  // Zero calls shows that the loop returned before its first translate, so no request was built.
  EXPECT_EQ(translations_, 0);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DoRequestTest, RetriesCarryTheRetryCountHeaderAndStopAtTheLimit) {
  // A limit of 2 allows attempts 0, 1 and 2, so three answers are needed.
  for (int i = 0; i < 3; ++i) server_.push(http::ServerResponse{.status = 500});
  auto output = run(make_client(/*max_retry=*/2));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().server()->status_code, 500);
  EXPECT_EQ(output.error().server()->message, "unexpected status code: 500");
  // The loop adds the URL only to the error it finally returns.
  EXPECT_EQ(output.error().request_url(), fmt::format("http://bkt.localhost:{}/k", server_.port()));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Attempt 0 sends no such header; the later ones carry their own attempt number and the limit.
  EXPECT_FALSE(requests[0].header("x-sdk-retry-count"));
  EXPECT_EQ(requests[1].header("x-sdk-retry-count"), "attempt=1; max=2");
  EXPECT_EQ(requests[2].header("x-sdk-retry-count"), "attempt=2; max=2");
  EXPECT_EQ(translations_, 3);
}

TEST_F(DoRequestTest, RetryAfterIsCappedAtTheRequestTimeout) {
  // An hour's Retry-After would hang the test without the cap.
  server_.push(http::ServerResponse{.status = 503, .headers = {{"Retry-After", "3600"}}});
  server_.push(http::ServerResponse{.body = "ok"});
  auto output = run(make_client(3, /*timeout_ms=*/150));
  ASSERT_TRUE(output) << output.error().format_message();
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(DoRequestTest, ServiceErrorRecordAndNoRetryFor404) {
  server_.push(http::ServerResponse{
      .status = 404,
      .headers = {{"x-kiv-request-id", "rid-404"}, {"x-kiv-ec", "header-ec"}},
      .body = R"({"Code":"NoSuchKey","Message":"gone","EC":"0026-00000001","Key":"k"})"});
  auto output = run(make_client());
  ASSERT_FALSE(output);
  const KivServerError* error = output.error().server();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "NoSuchKey");
  EXPECT_EQ(error->message, "gone");
  // The code in the body wins over "header-ec" from the header.
  EXPECT_EQ(error->ec, "0026-00000001");
  EXPECT_EQ(error->request_id, "rid-404");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(DoRequestTest, ListedConflictIsRetried) {
  // With no body set, the code can come only from the header.
  server_.push(http::ServerResponse{.status = 409, .headers = {{"x-kiv-ec", "0026-00000009"}}});
  server_.push(http::ServerResponse{.body = "ok"});
  ASSERT_TRUE(run(make_client()));
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(DoRequestTest, ResetIsRetriedUnlessTheOperationIsNotIdempotent) {
  server_.push(http::ServerResponse{.fault = {.kind = http::Fault::Kind::ResetBeforeStatus}});
  server_.push(http::ServerResponse{.body = "ok"});
  ASSERT_TRUE(run(make_client()));
  EXPECT_EQ(server_.requests().size(), 2u);

  // The same fault on an append is final: a reset leaves unknown whether the server applied it,
  // and repeating it could append twice.
  server_.push(http::ServerResponse{.fault = {.kind = http::Fault::Kind::ResetBeforeStatus}});
  auto append = run(make_client(), "AppendObjectFromBuffer",
                    InputDescription{"AppendObjectFromBuffer", "bkt", "k"});
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().client()->message, "do request error");
  // Two requests from the first run plus a single append make three.
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(DoRequestTest, BodyReadResetMidwayIsRetried) {
  // The reset follows after 10 of 1000 body bytes, so the failure comes from the handle step
  // rather than from sending.
  server_.push(http::ServerResponse{
      .body = std::string(1000, 'x'),
      .fault = {.kind = http::Fault::Kind::ResetAfterBodyBytes, .after_bytes = 10}});
  server_.push(http::ServerResponse{.body = "ok"});
  auto output = run(make_client());
  ASSERT_TRUE(output) << output.error().format_message();
  EXPECT_EQ(output->body, "ok");
}

TEST_F(DoRequestTest, BodyEndingBeforeItsLengthIsAPrematureEnd) {
  server_.push(
      http::ServerResponse{.headers = {{"Content-Length", "100"}}, .body = std::string(60, 'x')});
  // No retries, so the read error of the only attempt is what comes back.
  auto output = run(make_client(0));
  ASSERT_FALSE(output);
  const auto* error = output.error().client();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "stream read error");
  ASSERT_TRUE(error->cause);
  EXPECT_EQ(error->cause->kind, KivErrorCauseKind::IoError);
  EXPECT_EQ(error->cause->text, "premature end, expected 100, actual 60");
}

TEST(ActionTextTest, Forms) {
  EXPECT_EQ(action_text({"ListBuckets", "", ""}), "ListBuckets");
  EXPECT_EQ(action_text({"HeadBucket", "b1", ""}), "HeadBucket for bucket b1");
  EXPECT_EQ(action_text({"HeadObject", "b1", "dir/a.txt"}),
            "HeadObject for bucket b1 and key dir/a.txt");
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::kiv
