// Test helper for the output readers: an answer whose body is held in memory,
// and a runtime to run a reader on without a socket.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "platform/async/runtime.h"
#include "platform/bytes/byte_stream.h"
#include "platform/bytes/bytes.h"
#include "platform/http/client.h"

namespace orv_kiv_sdk::asynchronous::object::testing_response {

// Hands the whole text out as one chunk, then the end.
class TextStream : public platform::bytes::ByteStream {
 public:
  explicit TextStream(std::string text) : text_(std::move(text)) {}

  boost::asio::awaitable<std::expected<std::optional<platform::bytes::Bytes>, std::string>> next()
      override {
    if (done_) co_return std::optional<platform::bytes::Bytes>();
    done_ = true;
    co_return std::optional<platform::bytes::Bytes>(
        platform::bytes::Bytes::from_string(std::move(text_)));
  }

 private:
  std::string text_;
  bool done_ = false;
};

inline platform::http::Response answer(std::string body, platform::http::Headers headers = {},
                                       unsigned status = 200) {
  platform::http::Response response;
  response.status = status;
  response.headers = std::move(headers);
  response.content_length = body.size();
  response.body = std::make_unique<TextStream>(std::move(body));
  return response;
}

// Runs a reader to its end on a one-thread runtime.
class ReaderTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  platform::async::Runtime runtime_{platform::async::RuntimeOptions{.worker_threads = 1}};
};

}  // namespace orv_kiv_sdk::asynchronous::object::testing_response
