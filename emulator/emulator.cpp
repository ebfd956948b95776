#include "emulator/emulator.h"

#include <boost/asio/executor_work_guard.hpp>

#include <fmt/format.h>

namespace emulator {

namespace asio = boost::asio;

namespace {

struct HandlerFn {
  Service* service;
  asio::awaitable<platform::http::ServerResponse> operator()(
      platform::http::ServerRequest& r) const {
    return service->handle(r);
  }
};

}  // namespace

std::expected<std::unique_ptr<Emulator>, std::string> Emulator::start(EmulatorOptions options) {
  std::unique_ptr<Emulator> e(new Emulator());
  e->service_ = std::make_unique<Service>(std::move(options.service));
  for (const auto& b : options.buckets)
    if (auto r = e->service_->create_bucket(b); !r) return std::unexpected(r.error());
  for (auto& f : options.faults) e->service_->faults().add(std::move(f));
  e->tls_ = options.tls.has_value();
  const std::size_t threads = std::max<std::size_t>(options.threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    platform::http::ServerConfig config;
    config.address = options.address;
    // The first listener takes the port (any free one for 0); the others join it.
    config.port = i == 0 ? options.port : e->servers_.front()->port();
    config.tls = options.tls;
    config.reuse_port = threads > 1;
    e->contexts_.push_back(std::make_unique<asio::io_context>(1));
    auto server = platform::http::Server::start(e->contexts_.back()->get_executor(),
                                                std::move(config), HandlerFn{e->service_.get()});
    if (!server) return std::unexpected(server.error().to_string());
    e->servers_.push_back(std::move(*server));
  }
  for (auto& context : e->contexts_) {
    e->threads_.emplace_back([ctx = context.get()] {
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
  return e;
}

std::string Emulator::endpoint() const {
  return fmt::format("{}://{}:{}", tls_ ? "https" : "http", service_->config().domain, port());
}

void Emulator::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& server : servers_) server->stop();
  // Let each server close its connections, then end its loop.
  for (auto& context : contexts_)
    asio::post(*context, [ctx = context.get()] { asio::post(*ctx, [ctx] { ctx->stop(); }); });
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

Emulator::~Emulator() { stop(); }

}  // namespace emulator
