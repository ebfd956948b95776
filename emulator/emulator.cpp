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
  e->context_ = std::make_unique<asio::io_context>(1);
  e->service_ = std::make_unique<Service>(std::move(options.service));
  for (const auto& b : options.buckets)
    if (auto r = e->service_->create_bucket(b); !r) return std::unexpected(r.error());
  for (auto& f : options.faults) e->service_->faults().add(std::move(f));
  platform::http::ServerConfig config;
  config.address = options.address;
  config.port = options.port;
  config.tls = options.tls;
  e->tls_ = options.tls.has_value();
  auto server = platform::http::Server::start(e->context_->get_executor(), std::move(config),
                                              HandlerFn{e->service_.get()});
  if (!server) return std::unexpected(server.error().to_string());
  e->server_ = std::move(*server);
  e->thread_ = std::thread([ctx = e->context_.get()] {
    auto guard = asio::make_work_guard(*ctx);
    ctx->run();
  });
  return e;
}

std::string Emulator::endpoint() const {
  return fmt::format("{}://{}:{}", tls_ ? "https" : "http", service_->config().domain, port());
}

void Emulator::stop() {
  if (stopped_) return;
  stopped_ = true;
  server_->stop();
  // Let the server close its connections, then end the loop.
  asio::post(*context_, [ctx = context_.get()] { asio::post(*ctx, [ctx] { ctx->stop(); }); });
  if (thread_.joinable()) thread_.join();
}

Emulator::~Emulator() { stop(); }

}  // namespace emulator
