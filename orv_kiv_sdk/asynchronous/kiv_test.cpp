/*
 * Sends requests through the client to a scripted local HTTP server, then compares what the server
 * recorded with what the caller got back. The fixture builds a client aimed at the server's port,
 * runs the send coroutine to its end on its own runtime and shuts down the clients it made after
 * the test. Answers and faults other than the default 200 are pushed to the server before the send
 * that should meet them. Results come back along three paths: the returned response or error, the
 * AttemptContext, and the transfer record left in the request. The last test only turns settings
 * into an HTTP configuration and sends nothing.
 */
#include "orv_kiv_sdk/asynchronous/kiv.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "platform/crc/crc64.h"
#include "platform/http/body.h"

namespace orv_kiv_sdk::asynchronous::kiv {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::bytes::Bytes;
using testing_server::Recorded;
using testing_server::ScriptedServer;

// Fails each load with a fixed text. A test can look for that text in the error, or show by a
// successful send that the provider was not asked.
class FailingProvider final : public CredentialsProvider {
 public:
  asio::awaitable<std::expected<std::shared_ptr<const Credentials>, std::string>> credentials(
      std::int64_t) override {
    co_return std::unexpected(std::string("token service down"));
  }
};

class SendRequestTest : public ::testing::Test {
 protected:
  // A config with an empty region is replaced whole by the defaults, so a test's own settings
  // reach the client only when its region is set. The endpoint is plain localhost; for bucket
  // "bkt" the client then sends to "bkt.localhost" with the same port.
  std::shared_ptr<PublicKivClient> make_client(Credentials credentials = {"ak", "sk", ""},
                                               config::PublicKivConfig config = {}) {
    if (config.region.empty()) config = config::default_client_config();
    auto resolved = config::resolve_endpoint(
        config, fmt::format("http://localhost:{}", server_.port()), "cn-beijing");
    EXPECT_TRUE(resolved) << resolved.error().format_message();
    // Ten seconds, so that a request that gets no answer ends in an error instead of hanging the
    // test.
    config.request_timeout_ms = 10'000;
    auto client = create_client(std::move(config), std::move(credentials), runtime_);
    EXPECT_TRUE(client) << client.error().format_message();
    clients_.push_back(*client);
    return *client;
  }

  // Runs while runtime_ still exists, which the shutdown coroutine needs. A client that a test has
  // already shut down is shut down again here, so this relies on shutdown being repeatable.
  void TearDown() override {
    for (auto& client : clients_) runtime_.block_on(shutdown(client));
  }

  template <class Request>
  KivResult<http::Response> send(std::shared_ptr<PublicKivClient> client, Request& request,
                                 AttemptContext& context) {
    // The coroutine gets plain pointers to the caller's request and context. That holds because
    // block_on returns only after the coroutine has finished, and it lets the tests read what the
    // send wrote into both.
    return runtime_.block_on(send_and_drop_body(std::move(client), &request, &context));
  }

  template <class Request>
  static asio::awaitable<KivResult<http::Response>> send_and_drop_body(
      std::shared_ptr<PublicKivClient> client, Request* request, AttemptContext* context) {
    auto response = co_await send_request(std::move(client), *request, *context);
    if (response && response->body) {
      // Reads at most 1 MiB. The outcome of the drain is ignored, so tests built on this judge the
      // status, the headers and the recorded request, not the answer's body.
      auto drained = co_await http::read_to_end(*response->body, 1 << 20);
      (void)drained;
      response->body.reset();
    }
    co_return response;
  }

  // Members are destroyed in reverse order: the clients go first, then the runtime, and the server
  // last, so the server outlives whatever may still be connected to it.
  ScriptedServer server_;
  platform::async::Runtime runtime_{platform::async::RuntimeOptions{.worker_threads = 1}};
  std::vector<std::shared_ptr<PublicKivClient>> clients_;
};

ChunksRequest put_request(std::string data) {
  ChunksRequest request;
  request.operation = "PutObjectFromBuffer";
  request.method = HttpMethod::Put;
  request.bucket = "bkt";
  request.key = "dir/a.txt";
  // Taken before the data is moved into the body below, because a moved-from string no longer has
  // a dependable size. "hello world" gives "11".
  request.header["Content-Length"] = std::to_string(data.size());
  ChunkList body;
  body.push_back(Bytes::from_string(std::move(data)));
  request.body = std::move(body);
  return request;
}

// Follows one signed PUT from request to wire and back: the bucket moves into the host name, the
// key becomes the path, and the session token travels in its own header.
TEST_F(SendRequestTest, SignedUploadCarriesHeadersAndPublishesCrc) {
  auto client = make_client({"ak", "sk", "token"});
  auto request = put_request("hello world");
  AttemptContext context;
  auto response = send(client, request, context);
  ASSERT_TRUE(response) << response.error().format_message();
  EXPECT_EQ(response->status, 200u);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Recorded& sent = requests[0];
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.target, "/dir/a.txt");
  EXPECT_EQ(sent.body, "hello world");
  EXPECT_EQ(sent.header("Host"), fmt::format("bkt.localhost:{}", server_.port()));
  EXPECT_TRUE(sent.header("x-kiv-date"));
  EXPECT_EQ(sent.header("x-kiv-security-token"), "token");
  EXPECT_TRUE(sent.header("Authorization")->starts_with("KIV4-HMAC-SHA256 Credential=ak/"));
  // put_request sets no Content-Type, so the client has to supply one; the expected value fits the
  // key "dir/a.txt".
  EXPECT_EQ(sent.header("Content-Type"), "text/plain");
  // The retry count was left alone and 11 bytes is far below the length that asks for
  // 100-continue, so neither header may appear.
  EXPECT_FALSE(sent.header("x-sdk-retry-count"));
  EXPECT_FALSE(sent.header("Expect"));
  EXPECT_EQ(context.transferred_bytes, 11);
  EXPECT_EQ(context.request_url, fmt::format("http://bkt.localhost:{}/dir/a.txt", server_.port()));
  ASSERT_TRUE(request.transfer);
  EXPECT_EQ(request.transfer->client_crc64, platform::crc::crc64(std::string_view("hello world")));
}

// Pins the length limit from both sides: 65537 bytes sends Expect and 65536 does not, so the body
// must be larger than 64 KiB, not equal to it.
TEST_F(SendRequestTest, RetryAndExpectHeadersFollowCountAndLength) {
  auto client = make_client();
  auto request = put_request(std::string(65537, 'x'));
  request.retry_count = 2;
  AttemptContext context;
  ASSERT_TRUE(send(client, request, context));
  auto exact = put_request(std::string(65536, 'y'));
  ASSERT_TRUE(send(client, exact, context));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("x-sdk-retry-count"), "attempt=2; max=3");
  EXPECT_EQ(requests[0].header("Expect"), "100-continue");
  EXPECT_EQ(requests[0].body.size(), 65537u);
  EXPECT_FALSE(requests[1].header("Expect"));
}

// An empty access key makes the request anonymous even though a secret and a token are given: no
// signature and no token header go out, but the date still does. A 503 counts as a successful
// send, so callers must look at the status themselves.
TEST_F(SendRequestTest, AnonymousBodylessRequestAndErrorStatusIsSuccess) {
  auto client = make_client({"", "sk", "token"});
  server_.push(http::ServerResponse{.status = 503, .body = "busy"});
  DocumentRequest request;
  request.operation = "HeadObject";
  request.method = HttpMethod::Head;
  request.bucket = "bkt";
  request.key = "k";
  AttemptContext context;
  // Extra headers are filtered: "range" is dropped here while the metadata header passes. The
  // extra query entry below does reach the request target.
  context.options.request_header =
      std::map<std::string, std::string>{{"range", "bytes=0-1"}, {"x-kiv-meta-extra", "1"}};
  context.options.request_query = std::map<std::string, std::string>{{"versionId", "v1"}};
  auto response = send(client, request, context);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 503u);
  const auto sent = server_.requests().at(0);
  EXPECT_FALSE(sent.header("Authorization"));
  EXPECT_FALSE(sent.header("x-kiv-security-token"));
  EXPECT_TRUE(sent.header("x-kiv-date"));
  EXPECT_EQ(sent.header("Content-Length"), "0");
  EXPECT_FALSE(sent.header("range"));
  EXPECT_EQ(sent.header("x-kiv-meta-extra"), "1");
  EXPECT_EQ(sent.target, "/k?versionId=v1");
}

// Only the Host header changes. The connection still goes to the configured endpoint, which is why
// the local server records the request.
TEST_F(SendRequestTest, HostOverrideIsSent) {
  auto client = make_client();
  DocumentRequest request;
  request.operation = "GetObject";
  request.bucket = "bkt";
  request.key = "k";
  AttemptContext context;
  context.options.request_host = "custom.example";
  ASSERT_TRUE(send(client, request, context));
  EXPECT_EQ(server_.requests().at(0).header("Host"), "custom.example");
}

// The order matters: the first two failures must happen before anything is sent, so the server's
// record is still empty when the third, a reset connection, is provoked.
TEST_F(SendRequestTest, FailuresBeforeAndDuringTheExchange) {
  auto client = make_client();
  DocumentRequest request;
  request.operation = "ListBuckets";
  AttemptContext control;
  control.is_control_operation = true;
  auto refused = send(client, request, control);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().client()->message,
            "request control operation but control endpoint is empty");

  // The provider can be swapped on a living client, and the next send already uses the new one.
  client->credentials.provider.store(std::make_shared<FailingProvider>());
  AttemptContext context;
  auto no_keys = send(client, request, context);
  ASSERT_FALSE(no_keys);
  EXPECT_EQ(no_keys.error().client()->message, "load credentials error");
  EXPECT_EQ(no_keys.error().client()->cause->text, "token service down");
  EXPECT_TRUE(server_.requests().empty());

  client->credentials.provider.store(
      std::make_shared<StaticCredentialsProvider>(Credentials{"ak2", "sk2", ""}));
  // The connection is reset before a status line is written, but the server has recorded the
  // request by then, so its signature can still be checked below.
  server_.push(http::ServerResponse{.fault = {.kind = http::Fault::Kind::ResetBeforeStatus}});
  auto reset = send(client, request, context);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().client()->message, "do request error");
  EXPECT_EQ(reset.error().client()->cause->kind, KivErrorCauseKind::HttpRequestError);
  // The failed send leaves the URL in the context and not in the error, so a caller that wants it
  // in the error has to copy it there.
  EXPECT_EQ(reset.error().request_url(), "");
  EXPECT_FALSE(context.request_url.empty());
  // The replaced provider's keys sign the next attempt.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(server_.requests()[0].header("Authorization")->find("Credential=ak2/") !=
              std::string::npos);
}

TEST_F(SendRequestTest, OverrideSlotWinsOverProvider) {
  auto client = make_client();
  client->credentials.override_slot =
      std::make_shared<const Credentials>(Credentials{"override", "sk", ""});
  // Had the provider been asked, the send would fail with "load credentials error". Success
  // therefore shows that the slot is used first.
  client->credentials.provider.store(std::make_shared<FailingProvider>());
  DocumentRequest request;
  request.operation = "GetObject";
  request.bucket = "bkt";
  request.key = "k";
  AttemptContext context;
  ASSERT_TRUE(send(client, request, context));
  EXPECT_TRUE(server_.requests().at(0).header("Authorization")->find("Credential=override/") !=
              std::string::npos);
}

// The counterpart of the signed upload test, where the same kind of request comes back with a
// transfer record holding the CRC-64.
TEST_F(SendRequestTest, CrcOffLeavesTransferUntouched) {
  auto config = config::default_client_config();
  config.enable_crc = false;
  auto client = make_client({"ak", "sk", ""}, config);
  auto request = put_request("abc");
  AttemptContext context;
  ASSERT_TRUE(send(client, request, context));
  EXPECT_FALSE(request.transfer);
}

TEST_F(SendRequestTest, ShutdownEndsRefreshTaskAndIsIdempotent) {
  auto client = make_client();
  ASSERT_TRUE(client->dns_cache);
  {
    // The guard lives only in this block and is released before shutdown, which clears the same
    // background_tasks.
    auto guard = client->background_tasks_lock.try_lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(client->background_tasks);
    ASSERT_EQ(client->background_tasks->size(), 1u);
  }
  runtime_.block_on(shutdown(client));
  EXPECT_TRUE(client->closed->load());
  EXPECT_FALSE(client->background_tasks);
  // The second call has to return normally with the tasks already gone; TearDown then makes a
  // third.
  runtime_.block_on(shutdown(client));
}

TEST(HttpConfigTest, SettingsAndBadTlsFiles) {
  auto config = config::default_client_config();
  config.request_timeout_ms = 0;
  config.proxy_host = "http://proxy.local/";
  config.proxy_port = 3128;
  auto settings = http_config(config);
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->request_timeout);
  EXPECT_TRUE(settings->timeout_covers_body);
  EXPECT_EQ(settings->connect_timeout, std::chrono::milliseconds(10000));
  ASSERT_TRUE(settings->proxy);
  EXPECT_EQ(settings->proxy->host, "proxy.local");
  EXPECT_EQ(settings->proxy->port, 3128);

  // An unreadable CA file already fails here, before a client or a connection exists.
  config.ca_certificate_path = "/nonexistent/ca.pem";
  auto missing = http_config(config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().client()->message, "open file /nonexistent/ca.pem error");
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::kiv
