/*
 * Starts a service and its serving loop as one object: buckets and fault rules are put in place
 * before the loop starts, so the first request already meets them.
 */
#include "emulator/emulator.h"

#include <fmt/format.h>

#include <algorithm>

namespace emulator {

namespace asio = boost::asio;

namespace {

// Holds a plain pointer, so the service must outlive each call; Emulator's member order sees to
// that.
struct HandlerFn {
  Service* service;
  asio::awaitable<platform::http::ServerResponse> operator()(
      platform::http::ServerRequest& r) const {
    return service->handle(r);
  }
};

}  // namespace

std::expected<std::unique_ptr<Emulator>, std::string> Emulator::start(EmulatorOptions options) {
  auto e = std::make_unique<Emulator>(Started{});
  e->service_ = std::make_unique<Service>(std::move(options.service));
  for (const auto& b : options.buckets)
    if (auto r = e->service_->create_bucket(b); !r) return std::unexpected(r.error());
  for (auto& f : options.faults) e->service_->faults().add(std::move(f));
  e->tls_ = options.tls.has_value();
  auto loop = ServingLoop::start(
      ServingOptions{std::move(options.address), options.port, std::move(options.tls),
                     std::max<std::size_t>(options.threads, 1)},
      HandlerFn{e->service_.get()});
  if (!loop) return std::unexpected(loop.error());
  e->loop_ = std::move(*loop);
  return e;
}

std::string Emulator::endpoint() const {
  // Names the configured domain, not the bound address; port() supplies the real port when the
  // options asked for 0.
  return fmt::format("{}://{}:{}", tls_ ? "https" : "http", service_->config().domain, port());
}

void Emulator::stop() {
  if (loop_) loop_->stop();
}

Emulator::~Emulator() { stop(); }

}  // namespace emulator
