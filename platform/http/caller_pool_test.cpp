// Blocking callers run their exchanges on an io_context of their own thread: the
// pool keeps each caller's connections apart.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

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

// Each caller's connections belong to its own thread's context: a client
// released on one thread while the threads that used it end (and take their
// contexts with them) touches none of those connections.
TEST_F(CallerPool, AClientReleasedWhileItsCallersEndTouchesNoneOfTheirConnections) {
  constexpr int kRounds = 150;
  constexpr int kCallers = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto made = Client::create(ClientConfig{});
    ASSERT_TRUE(made);
    auto client = std::move(*made);
    std::latch called(kCallers);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, weak = std::weak_ptr<Client>(client)] {
        if (auto c = weak.lock()) {
          auto body = runtime_.block_on(fetch(std::move(c), url()));
          EXPECT_EQ(body.value_or(body.error()), "hello");
        }
        called.count_down();
        // The thread ends now, while the client goes on the main thread.
      });
    }
    called.wait();
    client.reset();
    for (auto& caller : callers) caller.join();
  }
}

// A connection left idle by a client that is gone is dropped by the next
// exchange on that context, and never handed to another client.
TEST_F(CallerPool, AGoneClientsConnectionsServeNoOtherClient) {
  EXPECT_EQ(get(), "hello");
  EXPECT_EQ(idle(), 1u);
  client_ = *Client::create(ClientConfig{});
  EXPECT_EQ(idle(), 0u);
  EXPECT_EQ(get(), "hello");
  EXPECT_EQ(server_->connections(), 2u);
  EXPECT_EQ(idle(), 1u);
}

}  // namespace
}  // namespace platform::http
