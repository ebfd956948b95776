// Blocking callers run their exchanges on an io_context of their own thread: the
// pool keeps each caller's connections apart.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "platform/async/runtime.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::string, std::string>> fetch(std::shared_ptr<Client> client,
                                                              std::string url) {
  Request request{.method = "GET", .url = std::move(url)};
  auto response = co_await client->execute(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  co_return co_await read_to_end(*response->body, 1 << 20);
}

asio::awaitable<std::size_t> idle_of(std::shared_ptr<Client> client) {
  co_return co_await client->idle_connections();
}

class CallerPool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = Server::start(runtime_.executor(0), ServerConfig{},
                                [](ServerRequest&) -> asio::awaitable<ServerResponse> {
                                  co_return ServerResponse{.status = 200, .body = "hello"};
                                });
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    auto client = Client::create(ClientConfig{});
    ASSERT_TRUE(client) << client.error().message;
    client_ = std::move(*client);
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/", server_->port()); }
  std::string get() { return runtime_.block_on(fetch(client_, url())).value_or("failed"); }
  std::size_t idle() { return runtime_.block_on(idle_of(client_)); }

  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<Server> server_;
  std::shared_ptr<Client> client_;
};

TEST_F(CallerPool, EachCallingThreadReusesOnlyItsOwnConnections) {
  EXPECT_EQ(get(), "hello");
  EXPECT_EQ(get(), "hello");
  EXPECT_EQ(server_->connections(), 1u);
  EXPECT_EQ(idle(), 1u);
  std::thread([&] {
    EXPECT_EQ(idle(), 0u);
    EXPECT_EQ(get(), "hello");
    EXPECT_EQ(idle(), 1u);
  }).join();
  EXPECT_EQ(server_->connections(), 2u);
  // This thread's connection stayed pooled while the other thread ran and ended.
  EXPECT_EQ(idle(), 1u);
  EXPECT_EQ(get(), "hello");
  EXPECT_EQ(server_->connections(), 2u);
}

}  // namespace
}  // namespace platform::http
