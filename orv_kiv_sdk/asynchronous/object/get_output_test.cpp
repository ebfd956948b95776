
/*
 * Checks how a GetObject answer becomes an output whose body is read as a stream, in two set-ups.
 * The first fixture runs a real client against a scripted local server: the answer is queued, the
 * request is sent, and the body is read back chunk by chunk. The second feeds an in-memory answer
 * straight to the parser and looks at the transfer events. A wrong checksum shows up while the
 * body is read, not as a failed request, so the helpers keep these two outcomes apart.
 */
#include "orv_kiv_sdk/asynchronous/object/get_output.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "orv_kiv_sdk/asynchronous/kiv/do_request.h"
#include "orv_kiv_sdk/asynchronous/object/testing_response.h"
#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "platform/crc/crc64.h"

namespace orv_kiv_sdk::asynchronous::object {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using testing_server::ScriptedServer;

// Stands in for the step that turns the caller's input into a request. The `range` switch decides
// whether the checksum comparison applies.
struct GetTranslate {
  bool range = false;
  asio::awaitable<KivResult<DocumentRequest>> operator()(const config::PublicKivConfig&) const {
    DocumentRequest request;
    request.operation = "GetObject";
    request.bucket = "bkt";
    request.key = "obj";
    // The range covers all five bytes of "hello", so the body is the same as for a whole read and
    // only the header makes the difference.
    if (range) request.header["Range"] = "bytes=0-4";
    co_return request;
  }
};

// Wraps the plain function parse_get_object in a coroutine, the shape in which GetHandle passes it
// to handle_response.
asio::awaitable<KivResult<GetObjectOutput>> get_parser(DocumentRequest& request,
                                                       http::Response response, RequestInfo info,
                                                       internal::UserMeta meta) {
  co_return parse_get_object(request, std::move(response), std::move(info), std::move(meta));
}

struct GetHandle {
  asio::awaitable<KivResult<GetObjectOutput>> operator()(DocumentRequest& request,
                                                         http::Response response) const {
    return internal::handle_response<GetObjectOutput>(request, std::move(response), &get_parser);
  }
};

// Data and error can both be set: `data` keeps the bytes that came before the read failed.
struct ReadBack {
  std::string data;
  std::optional<std::string> error;
};

// Gives nullopt when the request itself fails. A failure while reading the body still gives a
// ReadBack, with its `error` set.
asio::awaitable<std::optional<ReadBack>> get_and_read(std::shared_ptr<kiv::PublicKivClient> client,
                                                      bool range) {
  // Built before the co_await: this compiler destroys temporaries of a
  // co_await expression twice.
  auto request = kiv::do_request<GetObjectOutput, DocumentRequest>(
      std::move(client), InputDescription{"GetObject", "bkt", "obj"}, GenericOptions{},
      GetTranslate{range}, GetHandle{});
  // An awaitable can only be moved, hence the std::move on a named one.
  auto output = co_await std::move(request);
  if (!output) co_return std::nullopt;
  ReadBack back;
  for (;;) {
    // Each read has three outcomes: an error text, an empty optional for the end of the stream, or
    // a chunk of bytes.
    auto chunk = co_await output->content->next();
    if (!chunk) {
      back.error = chunk.error();
      break;
    }
    if (!*chunk) break;
    back.data.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
  }
  co_return back;
}

// Ends on an error just as on the end of the stream, so a caller must check the result by other
// means. Both references must outlive the coroutine.
asio::awaitable<void> drain_into(platform::bytes::ByteStream& body, std::string& out) {
  for (;;) {
    auto chunk = co_await body.next();
    if (!chunk || !*chunk) co_return;
    out.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
  }
}

// Members are destroyed in reverse order, so the fixture lets go of its client before the runtime
// stops and the server goes away.
class GetObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = config::default_client_config();
    // The server already listens here because it is a member, so its port can go into the
    // endpoint.
    ASSERT_TRUE(config::resolve_endpoint(config, fmt::format("http://localhost:{}", server_.port()),
                                         "cn-beijing"));
    config.dns_cache_async_refresh = false;
    auto client = kiv::create_client(std::move(config), Credentials{"ak", "sk", ""}, runtime_);
    ASSERT_TRUE(client);
    client_ = *client;
  }
  // Queues one "hello" answer before sending the request, so the server has something to reply
  // with. With `crc` empty the checksum header is left out altogether.
  std::optional<ReadBack> get(std::optional<std::string> crc, bool range = false) {
    http::ServerResponse response{.body = "hello"};
    if (crc) response.headers.emplace_back("x-kiv-hash-crc64ecma", *crc);
    server_.push(std::move(response));
    return runtime_.block_on(get_and_read(client_, range));
  }

  ScriptedServer server_;
  platform::async::Runtime runtime_{platform::async::RuntimeOptions{.worker_threads = 1}};
  std::shared_ptr<kiv::PublicKivClient> client_;
};

TEST_F(GetObjectTest, WholeObjectCrcIsChecked) {
  const std::uint64_t right = platform::crc::crc64(std::string_view("hello"));
  auto ok = get(std::to_string(right));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->error);
  EXPECT_EQ(ok->data, "hello");

  // 7 is a well-formed number but not the checksum of "hello". The request still succeeds, and the
  // mismatch comes out as the read error.
  auto wrong = get("7");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->error, fmt::format("expect crc64 7, actual crc64 {}", right));
}

TEST_F(GetObjectTest, NoComparisonWithoutHeaderOrForARange) {
  auto missing = get(std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->error);
  EXPECT_EQ(missing->data, "hello");

  // The same 7 that fails a whole read passes here, because the request carries a "Range" header.
  auto ranged = get("7", /*range=*/true);
  ASSERT_TRUE(ranged);
  EXPECT_FALSE(ranged->error);
}

class GetObjectEventsTest : public testing_response::ReaderTest {};

// The caller's transfer listener hears the download as it is read, named by
// the request and numbered by its attempt.
TEST_F(GetObjectEventsTest, TheBodyReportsToTheRequestsListener) {
  // The events are taken out only after the body has been drained, so the channel must hold all of
  // them; 16 places are ample for three.
  auto channel = platform::async::make_channel<TransferStatus>(16);
  DocumentRequest request;
  request.operation = "GetObject";
  request.bucket = "bkt";
  request.key = "dir/obj";
  request.retry_count = 2;
  request.transfer = TransferSettings{
      .transfer_listener = std::make_shared<reader::TransferEventChannel>(channel.sender)};
  auto out = parse_get_object(request, testing_response::answer("hello", {{"content-length", "5"}}),
                              RequestInfo{}, {});
  ASSERT_TRUE(out) << out.error().format_message();
  std::string read;
  run(drain_into(*out->content, read));
  EXPECT_EQ(read, "hello");

  std::vector<std::tuple<TransferEventKind, std::int64_t, std::int64_t>> events;
  // try_recv does not wait, so the loop ends once the queued events are used up.
  while (auto status = channel.receiver.try_recv()) {
    EXPECT_EQ(status->operation, "GetObject");
    EXPECT_EQ(status->bucket, "bkt");
    EXPECT_EQ(status->key, "dir/obj");
    EXPECT_EQ(status->retry_count, 2);
    events.emplace_back(status->kind, status->consumed_bytes, status->total_bytes);
  }
  // The in-memory stream hands out "hello" as one chunk, so there is a single data event, going
  // from 0 of 5 bytes to 5 of 5.
  EXPECT_EQ(events, (std::vector<std::tuple<TransferEventKind, std::int64_t, std::int64_t>>{
                        {TransferEventKind::Started, 0, 5},
                        {TransferEventKind::DataTransferred, 5, 5},
                        {TransferEventKind::Succeeded, 5, 5}}));
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::object
