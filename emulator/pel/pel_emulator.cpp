/*
 * Builds the service, then a serving loop whose handler calls it through a raw pointer. The
 * service must therefore exist before the loop starts, and a loop that fails to start yields its
 * error text.
 */
#include "emulator/pel/pel_emulator.h"

namespace pel_emulator {

std::expected<std::unique_ptr<PelEmulator>, std::string> PelEmulator::start(EmulatorOptions options) {
  auto e = std::make_unique<PelEmulator>(Started{});
  e->service_ = std::make_unique<Service>(std::move(options.service));
  Service* service = e->service_.get();
  auto loop = emulator::ServingLoop::start(
      emulator::ServingOptions{std::move(options.address), options.port, std::nullopt, options.threads},
      [service](platform::http::ServerRequest& r) { return service->handle(r); });
  if (!loop) return std::unexpected(loop.error());
  e->loop_ = std::move(*loop);
  return e;
}

}  // namespace pel_emulator
