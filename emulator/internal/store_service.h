// The internal object store behind the HTTP server: authentication, buckets,
// objects, listings, multipart uploads, the token-for-key exchange, fault
// scripts and the request journal. Safe to serve from several threads.
#pragma once

#include "emulator/faults.h"
#include "emulator/internal/auth.h"
#include "emulator/journal.h"
#include "emulator/store.h"
#include "platform/http/server.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace emulator::internal {

struct StoreConfig {
  // Buckets are also addressed as <bucket>.<domain> (virtual-host style).
  std::string domain = "localhost";
  AuthPolicy auth{.region = "cn-local-1"};
  std::uint64_t max_object_size = 5ull << 30;
  // Bytes of object data kept at most; writes beyond it answer 507.
  std::uint64_t max_memory_bytes = 8ull << 30;
  // Reads the time for signature and token expiry; empty: the system clock.
  std::function<platform::time::UtcTime()> clock;
};

struct InternalBucket {
  std::string name;
  bool versioning = false;
  std::string storage_class = "STANDARD";
  std::string az_redundancy = "single-az";
  std::string project_name = "default";
};

class StoreService {
 public:
  explicit StoreService(StoreConfig config);

  boost::asio::awaitable<platform::http::ServerResponse> handle(
      platform::http::ServerRequest& request);

  // In-process control, safe from any thread.
  FaultScript& faults() { return faults_; }
  Journal& journal() { return journal_; }
  Store& store() { return store_; }
  KeyTable& keys() { return keys_; }
  std::expected<void, std::string> create_bucket(const InternalBucket& spec);
  const StoreConfig& config() const { return config_; }
  // The clock for expiry checks and object times, moved by the control API.
  platform::time::UtcTime now() const;
  void set_clock_offset(std::chrono::seconds offset) { clock_offset_seconds_ = offset.count(); }

  struct Call;

 private:
  boost::asio::awaitable<platform::http::ServerResponse> dispatch(Call& call);

  StoreConfig config_;
  Store store_;
  FaultScript faults_;
  Journal journal_;
  KeyTable keys_;
  std::atomic<std::uint64_t> request_counter_{0};
  std::atomic<std::int64_t> clock_offset_seconds_{0};
};

}  // namespace emulator::internal
