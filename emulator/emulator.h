// The emulator in a process: its own threads, each with an io_context, serving
// one port and one store, for the binary and for tests that start it in-process.
#pragma once

#include "emulator/service.h"
#include "platform/http/server.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace emulator {

struct EmulatorOptions {
  ServiceConfig service;
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<platform::http::ServerTls> tls;
  std::vector<BucketSpec> buckets;
  std::vector<FaultRule> faults;
  // Serving threads, each with its own io_context and listener on the same port.
  std::size_t threads = 1;
};

class Emulator {
 public:
  static std::expected<std::unique_ptr<Emulator>, std::string> start(EmulatorOptions options);
  ~Emulator();  // stops and joins
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  std::uint16_t port() const { return servers_.front()->port(); }
  Service& service() { return *service_; }
  // "http://<domain>:<port>" (https with TLS).
  std::string endpoint() const;
  void stop();

 private:
  Emulator() = default;
  // The service outlives the contexts, whose pending frames refer to it.
  std::unique_ptr<Service> service_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::unique_ptr<platform::http::Server>> servers_;
  std::vector<std::thread> threads_;
  bool tls_ = false;
  bool stopped_ = false;
};

}  // namespace emulator
