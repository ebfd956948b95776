// The file-space emulator in a process: a serving loop of its own threads on
// one port and one store, for the binary and for tests that start it in-process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "emulator/pel/service.h"
#include "emulator/serving.h"

namespace pel_emulator {

struct EmulatorOptions {
  ServiceConfig service;
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  // Serving threads, each with its own io_context and listener on the same port.
  std::size_t threads = 1;
};

class PelEmulator {
  struct Started {};  // only start() builds an emulator

 public:
  static std::expected<std::unique_ptr<PelEmulator>, std::string> start(EmulatorOptions options);
  explicit PelEmulator(Started) {}
  ~PelEmulator() = default;  // the loop stops and joins first
  PelEmulator(const PelEmulator&) = delete;
  PelEmulator& operator=(const PelEmulator&) = delete;

  std::uint16_t port() const { return loop_->port(); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port()); }
  Service& service() { return *service_; }

 private:
  // The service outlives the loop, whose pending frames refer to it.
  std::unique_ptr<Service> service_;
  std::unique_ptr<emulator::ServingLoop> loop_;
};

}  // namespace pel_emulator
