// One request handler served on N threads: every thread runs an io_context of
// its own; one listener deals the connections to the threads in turn, and a
// connection and all its requests stay on the thread it was given to.
#pragma once

#include "platform/http/server.h"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace emulator {

struct ServingOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port, shared by all threads
  std::optional<platform::http::ServerTls> tls;
  std::size_t threads = 1;  // 1 to 256
};

class ServingLoop {
  struct Started {};  // only start() builds a loop

 public:
  // The handler is called on any of the threads at once.
  static std::expected<std::unique_ptr<ServingLoop>, std::string> start(
      ServingOptions options, platform::http::Handler handler);
  explicit ServingLoop(Started) {}
  ~ServingLoop();  // stops and joins
  ServingLoop(const ServingLoop&) = delete;
  ServingLoop& operator=(const ServingLoop&) = delete;

  std::uint16_t port() const { return port_; }
  void stop();

 private:
  struct Shard {
    std::unique_ptr<boost::asio::io_context> context;
    std::unique_ptr<platform::http::Server> server;
    std::thread thread;
  };
  std::vector<Shard> shards_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace emulator
