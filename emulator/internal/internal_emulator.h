// The internal-store emulator in a process: the object store, the discovery
// agent and the bucket name service, each on a port of its own and served on
// N threads, with the control API on the store's port (loopback peers only).
#pragma once

#include "emulator/internal/discovery.h"
#include "emulator/internal/store_service.h"
#include "emulator/serving.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <string>
#include <vector>

namespace emulator::internal {

struct InternalEmulatorOptions {
  StoreConfig store;
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // the object store
  std::uint16_t discovery_port = 0;
  std::uint16_t name_service_port = 0;
  unsigned threads = 1;
  std::vector<InternalBucket> buckets;
  std::vector<std::pair<std::string, KeyPair>> keys;
  std::vector<FaultRule> faults;
  // Discovery names under which the store's own address is registered.
  std::vector<std::string> store_services;
};

class InternalEmulator {
  struct Started {};  // only start() builds an emulator

 public:
  static std::expected<std::unique_ptr<InternalEmulator>, std::string> start(
      InternalEmulatorOptions options);
  explicit InternalEmulator(Started) {}
  ~InternalEmulator();
  InternalEmulator(const InternalEmulator&) = delete;
  InternalEmulator& operator=(const InternalEmulator&) = delete;

  std::uint16_t port() const { return store_loop_->port(); }
  std::uint16_t discovery_port() const { return discovery_port_; }
  std::uint16_t name_service_port() const { return name_port_; }
  StoreService& store() { return *store_; }
  DiscoveryAgent& discovery() { return *discovery_; }
  NameService& name_service() { return *names_; }
  void stop();
  // Closes the listener of the discovery agent or the name service, so that
  // connections to it are refused, or opens it again on the same port.
  std::expected<void, std::string> set_refusing(std::string_view service, bool refuse);

  // The control API, for the handler of the store's port.
  boost::asio::awaitable<platform::http::ServerResponse> control(
      platform::http::ServerRequest& request);

 private:
  // The services outlive the loops, whose pending frames refer to them.
  std::unique_ptr<StoreService> store_;
  std::unique_ptr<DiscoveryAgent> discovery_;
  std::unique_ptr<NameService> names_;
  std::unique_ptr<ServingLoop> store_loop_;
  std::unique_ptr<ServingLoop> discovery_loop_;
  std::unique_ptr<ServingLoop> name_loop_;
  std::string address_;
  unsigned threads_ = 1;
  std::uint16_t discovery_port_ = 0;
  std::uint16_t name_port_ = 0;
  std::mutex loops_mutex_;  // the discovery and name-service loops
};

}  // namespace emulator::internal
