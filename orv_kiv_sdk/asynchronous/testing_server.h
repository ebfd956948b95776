// Test helper: an HTTP server on its own thread that records every request
// and answers from a script, for the client's transport and loop tests.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http/body.h"
#include "platform/http/server.h"

namespace orv_kiv_sdk::asynchronous::testing_server {

namespace asio = boost::asio;
namespace http = platform::http;

struct Recorded {
  std::string method;
  std::string target;
  http::Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    auto value = http::find_header(headers, name);
    if (!value) return std::nullopt;
    return std::string(*value);
  }
};

// A scripted server on its own thread: records every request and answers
// from a queue (200 with an empty body when the queue is empty).
class ScriptedServer {
 public:
  explicit ScriptedServer(http::ServerConfig config = {}) {
    auto server = http::Server::start(context_.get_executor(), std::move(config),
                                      [this](http::ServerRequest& r) { return handle(r); });
    EXPECT_TRUE(server);
    server_ = std::move(*server);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~ScriptedServer() {
    server_->stop();
    work_.reset();
    context_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  void push(http::ServerResponse response) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(response));
  }
  std::vector<Recorded> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  asio::awaitable<http::ServerResponse> handle(http::ServerRequest& request) {
    Recorded record{request.method, request.target, request.headers, {}};
    auto body = co_await http::read_to_end(*request.body, 1 << 24);
    record.body = body ? *body : "ERROR: " + body.error();
    http::ServerResponse response;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(record));
      if (!script_.empty()) {
        response = std::move(script_.front());
        script_.pop_front();
      }
    }
    co_return response;
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(context_);
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<http::ServerResponse> script_;
  std::vector<Recorded> requests_;
};

}  // namespace orv_kiv_sdk::asynchronous::testing_server
