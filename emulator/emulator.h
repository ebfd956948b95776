// The emulator in a process: a serving loop of its own threads on one port and
// one store, for the binary and for tests that start it in-process.
#pragma once

#include "emulator/service.h"
#include "emulator/serving.h"
#include "platform/http/server.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

struct EmulatorOptions {
  ServiceConfig service;
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<platform::http::ServerTls> tls;
  std::vector<BucketSpec> buckets;
  std::vector<FaultRule> faults;
  // Serving threads, each with its own io_context and listener on the same port
  // (0 counts as 1).
  std::size_t threads = 1;
};

class Emulator {
  struct Started {};  // only start() builds an emulator

 public:
  static std::expected<std::unique_ptr<Emulator>, std::string> start(EmulatorOptions options);
  explicit Emulator(Started) {}
  ~Emulator();  // stops and joins
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  std::uint16_t port() const { return loop_->port(); }
  Service& service() { return *service_; }
  // "http://<domain>:<port>" (https with TLS).
  std::string endpoint() const;
  void stop();

 private:
  // The service outlives the loop, whose pending frames refer to it.
  std::unique_ptr<Service> service_;
  std::unique_ptr<ServingLoop> loop_;
  bool tls_ = false;
};

}  // namespace emulator
