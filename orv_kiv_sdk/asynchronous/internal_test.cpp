
/*
 * Checks how answers are turned into bodies, metadata and errors, using responses built in memory.
 * Coroutines run to completion on an io_context owned by the fixture, with no network involved. A
 * stream that counts the chunks it hands out lets tests prove that a body was left unread, not
 * merely that the result was right.
 */
#include "orv_kiv_sdk/asynchronous/internal.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/http/body.h"
#include "platform/http/testing_run.h"

namespace orv_kiv_sdk::asynchronous::internal {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::bytes::Bytes;

// `count` chunks of `size` bytes; counts the chunks handed out.
class RepeatStream final : public platform::bytes::ByteStream {
 public:
  // The counter belongs to the test, because the stream is destroyed together with its response
  // while the count is checked afterwards. The end of the stream is not counted, so `*pulled` is
  // the number of real chunks.
  RepeatStream(std::size_t size, std::size_t count, std::size_t* pulled)
      : chunk_(Bytes::from_string(std::string(size, 'x'))), left_(count), pulled_(pulled) {}
  asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next() override {
    if (left_ == 0) co_return std::optional<Bytes>{};
    --left_;
    ++*pulled_;
    co_return std::optional<Bytes>{chunk_};
  }

 private:
  Bytes chunk_;
  std::size_t left_;
  std::size_t* pulled_;
};

// A null `body` gives an answer without a stream, enough for tests that look only at the headers.
// `length` is what the answer announces and need not match what the stream yields.
http::Response response_of(unsigned status, std::unique_ptr<platform::bytes::ByteStream> body,
                           std::optional<std::uint64_t> length, http::Headers headers = {}) {
  http::Response response;
  response.status = status;
  response.headers = std::move(headers);
  response.content_length = length;
  response.body = std::move(body);
  return response;
}

class ResponseTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return http::testing::run_coro(context_, std::move(task));
  }
  // Takes the response by value so that the coroutine frame owns it; read_response_body keeps only
  // a reference while it is suspended.
  asio::awaitable<KivResult<std::string>> read(http::Response response) {
    co_return co_await read_response_body(response);
  }
  static asio::awaitable<std::optional<KivError>> error_of(HttpMethod method,
                                                           http::Response response,
                                                           ResponseHeaders headers) {
    co_return co_await error_from_response(method, std::move(response), std::move(headers));
  }
  asio::io_context context_;
};

TEST_F(ResponseTest, BodyCap) {
  std::size_t pulled = 0;
  // Announced above the cap: refused without reading.
  auto announced = run(
      read(response_of(200, std::make_unique<RepeatStream>(1, 1, &pulled), kMaxResponseBody + 1)));
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().client()->message,
            "response body too large: 52428801 bytes, max allowed: 52428800 bytes");
  EXPECT_EQ(pulled, 0u);

  // Exactly the cap is accepted.
  auto exact = run(
      read(response_of(200, std::make_unique<RepeatStream>(1 << 20, 50, &pulled), std::nullopt)));
  ASSERT_TRUE(exact);
  // 50 chunks of 1048576 bytes make 52428800, the cap to the byte. The limit is tested with
  // "greater than", so this passes.
  EXPECT_EQ(exact->size(), kMaxResponseBody);

  // Unannounced and longer: an error, never a cut success.
  auto over = run(
      read(response_of(200, std::make_unique<RepeatStream>(1 << 20, 51, &pulled), std::nullopt)));
  // The 51st chunk would bring the body to 53477376 bytes. With no announced length, the excess is
  // noticed only when that chunk arrives.
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().client()->message.starts_with("response body too large"));
}

TEST_F(ResponseTest, HeadersGiveRequestInfoMetaAndEc) {
  const auto headers = read_response_headers(response_of(200, nullptr, std::nullopt,
                                                         {{"X-Kiv-Request-Id", "rid"},
                                                          {"x-kiv-id-2", "id2"},
                                                          {"x-kiv-ec", "ec1"},
                                                          {"x-kiv-meta-na%20me", "v%41l"},
                                                          {"x-kiv-meta-", "empty"},
                                                          {"x-kiv-meta-odd", "a%4"},
                                                          {"x-kiv-meta-bad-value", "%FF"},
                                                          {"x-kiv-meta-bad%FFname", "v"},
                                                          {"x-kiv-bad", "a\x01"}}));
  EXPECT_EQ(headers.info.request_id, "rid");
  EXPECT_EQ(headers.info.id2, "id2");
  EXPECT_EQ(headers.info.status_code, 200);
  EXPECT_EQ(headers.ec, "ec1");
  // "%20" and "%41" decode to a space and "A", and a bare prefix gives an entry with an empty
  // name. The incomplete escape in "a%4" stays as written. "%FF" decodes to a byte that is not
  // valid UTF-8, so neither the header with it in the value nor the one with it in the name adds
  // an entry.
  EXPECT_EQ(headers.meta,
            (decltype(headers.meta){{"na me", "vAl"}, {"", "empty"}, {"odd", "a%4"}}));
  EXPECT_EQ(headers.info.header.at("x-kiv-meta-bad-value"), "%FF");
  // The whole name is lowered before anything is decoded, so even the hex digits of the escape
  // turn from "%FF" into "%ff" in the stored key.
  EXPECT_EQ(headers.info.header.at("x-kiv-meta-bad%ffname"), "v");
  EXPECT_EQ(headers.info.header.at("x-kiv-request-id"), "rid");
  // A value holding a control character becomes an empty string, yet the header keeps its entry.
  EXPECT_EQ(headers.info.header.at("x-kiv-bad"), "");
}

TEST_F(ResponseTest, ErrorFromRecordOrFallback) {
  // The record and the header carry different codes, "e2" and "header-ec", so the check on `ec`
  // shows which source takes precedence.
  const std::string record = R"({"Code":"AccessDenied","Message":"no","EC":"e2","HostId":"h"})";
  auto from_record = run(error_of(
      HttpMethod::Get,
      response_of(403, http::buffers_body({Bytes::from_string(record)}), record.size(),
                  {{"x-kiv-ec", "header-ec"}}),
      read_response_headers(response_of(403, nullptr, std::nullopt, {{"x-kiv-ec", "header-ec"}}))));
  ASSERT_TRUE(from_record->server());
  EXPECT_EQ(from_record->server()->code, "AccessDenied");
  EXPECT_EQ(from_record->server()->ec, "e2");
  EXPECT_EQ(from_record->server()->host_id, "h");

  std::size_t pulled = 0;
  // The stream would deliver 4 bytes if asked. The untouched counter shows that HEAD skips the
  // body altogether, and the error code then comes from the header.
  auto head = run(error_of(
      HttpMethod::Head, response_of(404, std::make_unique<RepeatStream>(4, 1, &pulled), 4),
      read_response_headers(response_of(404, nullptr, std::nullopt, {{"x-kiv-ec", "hec"}}))));
  ASSERT_TRUE(head->server());
  EXPECT_EQ(head->server()->message, "unexpected status code: 404");
  EXPECT_EQ(head->server()->ec, "hec");
  EXPECT_EQ(head->server()->status_code, 404);
  EXPECT_EQ(pulled, 0u);

  // A non-empty body that does not parse as a record, such as a gateway's HTML page, ends in the
  // same fallback message.
  auto not_json = run(error_of(
      HttpMethod::Get, response_of(502, http::buffers_body({Bytes::from_string("<html>")}), 6),
      read_response_headers(response_of(502, nullptr, std::nullopt))));
  EXPECT_EQ(not_json->server()->message, "unexpected status code: 502");
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::internal
