#include "emulator/serving.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace emulator {

namespace asio = boost::asio;

std::expected<std::unique_ptr<ServingLoop>, std::string> ServingLoop::start(
    ServingOptions options, platform::http::Handler handler) {
  if (options.threads == 0 || options.threads > 256)
    return std::unexpected("the thread count must be 1 to 256");
  auto loop = std::make_unique<ServingLoop>(Started{});
  std::uint16_t port = options.port;
  for (std::size_t i = 0; i < options.threads; ++i) {
    Shard shard;
    shard.context = std::make_unique<asio::io_context>(1);
    platform::http::ServerConfig config;
    config.address = options.address;
    config.port = port;
    config.tls = options.tls;
    // The first thread listens and deals its connections to every thread in
    // turn; the kernel's spreading over several listeners hashes the peer's
    // address and port, which can put most of a client's connections on one.
    config.listen = i == 0;
    if (i == 0 && options.threads > 1)
      config.hand_off = [loop = loop.get(),
                         next = std::size_t{0}](asio::ip::tcp::socket socket) mutable {
        loop->shards_[next++ % loop->shards_.size()].server->adopt(std::move(socket));
      };
    auto server =
        platform::http::Server::start(shard.context->get_executor(), std::move(config), handler);
    if (!server) return std::unexpected(server.error().to_string());
    shard.server = std::move(*server);
    if (i == 0) port = shard.server->port();
    loop->shards_.push_back(std::move(shard));
  }
  loop->port_ = port;
  for (auto& shard : loop->shards_) {
    shard.thread = std::thread([ctx = shard.context.get()] {
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
  return loop;
}

void ServingLoop::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& shard : shards_) {
    shard.server->stop();
    // Let the server close its connections, then end the loop.
    asio::post(*shard.context,
               [ctx = shard.context.get()] { asio::post(*ctx, [ctx] { ctx->stop(); }); });
  }
  for (auto& shard : shards_)
    if (shard.thread.joinable()) shard.thread.join();
  // Servers go before their contexts.
  for (auto& shard : shards_) shard.server.reset();
}

ServingLoop::~ServingLoop() { stop(); }

}  // namespace emulator
