/*
 * Runs the service behind one HTTP server on a single io_context driven by one thread. start()
 * creates the service, the context, the server and the thread in that order, and the destructor
 * stops the server before it ends the loop and joins.
 */
#include "emulator/pel/pel_emulator.h"

namespace pel_emulator {

std::expected<std::unique_ptr<PelEmulator>, std::string> PelEmulator::start(EmulatorOptions options) {
  std::unique_ptr<PelEmulator> e(new PelEmulator());
  e->service_ = std::make_unique<Service>(options.service);
  e->context_ = std::make_unique<boost::asio::io_context>(1);
  platform::http::ServerConfig config;
  config.address = options.address;
  config.port = options.port;
  Service* service = e->service_.get();
  auto server = platform::http::Server::start(
      e->context_->get_executor(), config,
      [service](platform::http::ServerRequest& r) { return service->handle(r); });
  if (!server) return std::unexpected(server.error().to_string());
  e->server_ = std::move(*server);
  e->thread_ = std::thread([ctx = e->context_.get()] {
    // Keeps run() from returning while no work is queued; it holds until the context is stopped.
    auto guard = boost::asio::make_work_guard(*ctx);
    ctx->run();
  });
  return e;
}

PelEmulator::~PelEmulator() {
  server_->stop();
  // Let the server close its connections, then end the loop.
  boost::asio::post(*context_, [ctx = context_.get()] { boost::asio::post(*ctx, [ctx] { ctx->stop(); }); });
  if (thread_.joinable()) thread_.join();
}

}  // namespace pel_emulator
