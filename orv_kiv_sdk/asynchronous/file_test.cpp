
#include "orv_kiv_sdk/asynchronous/file.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/asynchronous/kiv/do_request.h"
#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "platform/crc/crc64.h"
#include "platform/http/testing_pki.h"

namespace orv_kiv_sdk::asynchronous::file {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using testing_server::ScriptedServer;

TEST(OpenAtOffsetTest, OffsetRules) {
  http::testing::TempDir dir;
  const std::string path = (dir / "data").string();
  http::testing::write_file(path, "0123456789");
  const std::string empty = (dir / "empty").string();
  http::testing::write_file(empty, "");

  auto middle = open_at_offset_blocking(path, 4);
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->size, 10u);
  EXPECT_EQ(middle->remaining, 6u);
  auto end = open_at_offset_blocking(path, 10);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->remaining, 0u);

  auto beyond = open_at_offset_blocking(path, 11);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().client()->message, "offset exceeds file size");
  auto negative = open_at_offset_blocking(empty, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().client()->message, "invalid offset for file stream");
  auto missing = open_at_offset_blocking((dir / "missing").string(), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().client()->cause->kind, KivErrorCauseKind::IoError);
}

struct Sent {
  RequestInfo request_info;
  std::optional<std::uint64_t> client_crc;
};

struct FileTranslate {
  platform::async::Runtime* runtime;
  std::string path;
  asio::awaitable<KivResult<FileRequest>> operator()(const config::PublicKivConfig&) const {
    auto body = co_await open_file_range(*runtime, path, 2, -1);
    if (!body) co_return std::unexpected(std::move(body.error()));
    FileRequest request;
    request.operation = "UploadPartFromFile";
    request.method = HttpMethod::Put;
    request.bucket = "bkt";
    request.key = "obj";
    request.header["Content-Length"] = std::to_string(body->length);
    request.query = RequestStringMap{{"partNumber", "1"}, {"uploadId", "u"}};
    request.body = std::move(*body);
    co_return request;
  }
};

asio::awaitable<KivResult<Sent>> record_sent(FileRequest& request, http::Response response) {
  if (response.status >= 300)
    co_return std::unexpected(KivError::server_error(
        ServerErrorParts{.status_code = static_cast<std::int64_t>(response.status)}));
  co_return Sent{RequestInfo{.status_code = static_cast<std::int64_t>(response.status)},
                 request.transfer ? request.transfer->client_crc64 : std::nullopt};
}

struct RecordSent {
  asio::awaitable<KivResult<Sent>> operator()(FileRequest& request, http::Response response) const {
    return record_sent(request, std::move(response));
  }
};

TEST(FileUploadTest, EveryAttemptSendsTheFileRangeAgainWithItsCrc) {
  ScriptedServer server;
  platform::async::Runtime runtime{platform::async::RuntimeOptions{.worker_threads = 1}};
  http::testing::TempDir dir;
  const std::string path = (dir / "part").string();
  http::testing::write_file(path, "..file body");

  auto config = config::default_client_config();
  ASSERT_TRUE(config::resolve_endpoint(config, fmt::format("http://localhost:{}", server.port()),
                                       "cn-beijing"));
  config.dns_cache_async_refresh = false;
  auto client = kiv::create_client(std::move(config), Credentials{"ak", "sk", ""}, runtime);
  ASSERT_TRUE(client);
  server.push(http::ServerResponse{.status = 500});
  auto sent = runtime.block_on(kiv::do_request<Sent, FileRequest>(
      *client, InputDescription{"UploadPartFromFile", "bkt", "obj"}, GenericOptions{},
      FileTranslate{&runtime, path}, RecordSent{}));
  ASSERT_TRUE(sent) << sent.error().format_message();
  EXPECT_EQ(sent->client_crc, platform::crc::crc64(std::string_view("file body")));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "file body");
  EXPECT_EQ(requests[1].body, "file body");
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::file
