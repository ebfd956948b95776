// The file-space emulator in a process: a thread and an io_context serving
// one port, for the binary and for tests that start it in-process.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "emulator/pel/service.h"

namespace pel_emulator {

struct EmulatorOptions {
  ServiceConfig service;
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  // Serving threads wanted. The shared test server accepts and serves on one
  // io_context, so connections share one thread for now.
  std::size_t threads = 1;
};

class PelEmulator {
 public:
  static std::expected<std::unique_ptr<PelEmulator>, std::string> start(EmulatorOptions options);
  ~PelEmulator();
  PelEmulator(const PelEmulator&) = delete;
  PelEmulator& operator=(const PelEmulator&) = delete;

  std::uint16_t port() const { return server_->port(); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port()); }
  Service& service() { return *service_; }

 private:
  PelEmulator() = default;
  std::unique_ptr<Service> service_;
  std::unique_ptr<boost::asio::io_context> context_;
  std::unique_ptr<platform::http::Server> server_;
  std::thread thread_;
};

}  // namespace pel_emulator
