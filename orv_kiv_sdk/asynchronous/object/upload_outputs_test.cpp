
/*
 * Sends put, part and append uploads through the client to a scripted local server and checks how
 * the output parsers treat the CRC-64 in the answer. A test queues an answer, then upload() runs
 * do_request: PutTranslate builds the request, the server replies, and Handle passes the reply to
 * one of three parser adapters. The answer must be pushed before the upload, because an empty
 * queue yields a plain 200 without the headers the tests look at. CheckCrc64Test calls the
 * comparison directly, with no server.
 */
#include "orv_kiv_sdk/asynchronous/object/upload_outputs.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orv_kiv_sdk/asynchronous/kiv/do_request.h"
#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "platform/crc/crc64.h"

namespace orv_kiv_sdk::asynchronous::object {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::bytes::Bytes;
using testing_server::ScriptedServer;

// Builds the same small PUT for each upload kind, so the kinds differ in operation name, query and
// parser rather than in the bytes sent. The operation is a view, so the text behind it must
// outlive the request; the tests pass literals.
struct PutTranslate {
  std::string data;
  std::string_view operation = "PutObjectFromBuffer";
  asio::awaitable<KivResult<ChunksRequest>> operator()(const config::PublicKivConfig&) const {
    ChunksRequest request;
    request.operation = operation;
    request.method = HttpMethod::Put;
    request.bucket = "bkt";
    request.key = "obj";
    request.header["Content-Length"] = std::to_string(data.size());
    // The part number travels in the query, and the part parser is expected to read it back from
    // there.
    if (operation == "UploadPartFromBuffer") request.query = RequestStringMap{{"partNumber", "4"}};
    ChunkList body;
    body.push_back(Bytes::from_string(data));
    request.body = std::move(body);
    co_return request;
  }
};

// Hands on the awaitable of parse_put_object without being a coroutine itself. sent() holds
// references into the request, so the request must stay alive until that awaitable has finished.
asio::awaitable<KivResult<PutObjectOutput>> put_parser(ChunksRequest& request,
                                                       http::Response response, RequestInfo info,
                                                       internal::UserMeta) {
  return parse_put_object(sent(request), std::move(response), std::move(info));
}

// parse_upload_part is synchronous, so this coroutine wraps its result. The response is taken by
// value and lives in the coroutine frame while the parser reads it by reference.
asio::awaitable<KivResult<UploadPartOutput>> part_parser(ChunksRequest& request,
                                                         http::Response response, RequestInfo info,
                                                         internal::UserMeta) {
  co_return parse_upload_part(sent(request), response, std::move(info));
}

asio::awaitable<KivResult<AppendObjectOutput>> append_parser(ChunksRequest& request,
                                                             http::Response response,
                                                             RequestInfo info, internal::UserMeta) {
  co_return parse_offset_write(sent(request), response, std::move(info),
                               "x-kiv-next-append-offset");
}

// The parser is a template argument, which leaves this type stateless and lets one handler serve
// all three output types.
template <class Output, auto Parser>
struct Handle {
  asio::awaitable<KivResult<Output>> operator()(ChunksRequest& request,
                                                http::Response response) const {
    return internal::handle_response<Output>(request, std::move(response), Parser);
  }
};

class UploadOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = config::default_client_config();
    ASSERT_TRUE(config::resolve_endpoint(config, fmt::format("http://localhost:{}", server_.port()),
                                         "cn-beijing"));
    config.dns_cache_async_refresh = false;
    auto client = kiv::create_client(std::move(config), Credentials{"ak", "sk", ""}, runtime_);
    ASSERT_TRUE(client);
    client_ = *client;
  }

  // Blocks the test thread until the whole request has run on the runtime's worker thread, then
  // returns the parsed output or the error.
  template <class Output, auto Parser>
  KivResult<Output> upload(std::string data, std::string_view operation) {
    return runtime_.block_on(kiv::do_request<Output, ChunksRequest>(
        client_, InputDescription{operation, "bkt", "obj"}, GenericOptions{},
        PutTranslate{std::move(data), operation}, Handle<Output, Parser>{}));
  }

  // One answer suits every upload kind: it carries both an ETag and an append offset. With nullopt
  // the CRC-64 header is left out altogether, which differs from sending an unusable value.
  static http::ServerResponse answer_with_crc(std::optional<std::string> crc) {
    http::ServerResponse response;
    response.headers = {{"ETag", "\"e1\""}, {"x-kiv-next-append-offset", "5"}};
    if (crc) response.headers.emplace_back("x-kiv-hash-crc64ecma", *crc);
    return response;
  }

  // Members are destroyed in reverse order: the client goes first, then the runtime it was created
  // on, and the server last.
  ScriptedServer server_;
  platform::async::Runtime runtime_{platform::async::RuntimeOptions{.worker_threads = 1}};
  std::shared_ptr<kiv::PublicKivClient> client_;
};

TEST_F(UploadOutputTest, MatchingCrcPasses) {
  const std::string right = std::to_string(platform::crc::crc64(std::string_view("hello")));
  server_.push(answer_with_crc(right));
  auto put = upload<PutObjectOutput, &put_parser>("hello", "PutObjectFromBuffer");
  ASSERT_TRUE(put) << put.error().format_message();
  EXPECT_EQ(put->etag, "\"e1\"");
  EXPECT_EQ(std::to_string(put->hash_crc64ecma), right);

  server_.push(answer_with_crc(right));
  auto part = upload<UploadPartOutput, &part_parser>("hello", "UploadPartFromBuffer");
  ASSERT_TRUE(part) << part.error().format_message();
  // The scripted answer names no part number, so 4 can only come from the request's query.
  EXPECT_EQ(part->part_number, 4);

  server_.push(answer_with_crc(right));
  auto append = upload<AppendObjectOutput, &append_parser>("hello", "AppendObjectFromBuffer");
  ASSERT_TRUE(append) << append.error().format_message();
  EXPECT_EQ(append->next_offset, 5);
}

TEST_F(UploadOutputTest, WrongCrcFailsEveryUploadKind) {
  const std::uint64_t actual = platform::crc::crc64(std::string_view("hello"));
  // "Expect" is the service's number and "actual" is the one computed over the bytes sent, so
  // swapping them would break this text.
  const std::string expected_message = fmt::format("expect crc64 12345, actual crc64 {}", actual);
  server_.push(answer_with_crc("12345"));
  auto put = upload<PutObjectOutput, &put_parser>("hello", "PutObjectFromBuffer");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().client()->message, expected_message);

  server_.push(answer_with_crc("12345"));
  auto part = upload<UploadPartOutput, &part_parser>("hello", "UploadPartFromBuffer");
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().client()->message, expected_message);

  server_.push(answer_with_crc("12345"));
  auto append = upload<AppendObjectOutput, &append_parser>("hello", "AppendObjectFromBuffer");
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().client()->message, expected_message);
  // A checksum mismatch is not retried.
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(UploadOutputTest, MissingCrcHeaderMeansNoComparison) {
  server_.push(answer_with_crc(std::nullopt));
  auto put = upload<PutObjectOutput, &put_parser>("hello", "PutObjectFromBuffer");
  ASSERT_TRUE(put) << put.error().format_message();
  EXPECT_EQ(put->hash_crc64ecma, 0u);

  // A header that is present but not numeric fails the upload, even though the server accepted the
  // request. It is not treated like an absent header.
  server_.push(answer_with_crc("not-a-number"));
  auto bad = upload<PutObjectOutput, &put_parser>("hello", "PutObjectFromBuffer");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().client()->message, "parse value error with input not-a-number");
}

TEST(CheckCrc64Test, UnpublishedClientCrcIsNotCompared) {
  const http::Headers headers = {{"x-kiv-hash-crc64ecma", "99"}};
  // No CRC-64 is recorded in these settings, so the service's 99 is returned without a comparison.
  auto none = check_crc64(headers, TransferSettings{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 99u);
  auto no_transfer = check_crc64(headers, std::nullopt);
  ASSERT_TRUE(no_transfer);
  // A recorded 0 is a real checksum, not a mark for "none": 0 is compared with 99 and the check
  // fails.
  TransferSettings zero;
  zero.client_crc64 = 0;
  EXPECT_FALSE(check_crc64(headers, zero));
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::object
