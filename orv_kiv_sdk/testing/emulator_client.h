// Test fixture shared by the SDK operation tests: an in-process public-cloud
// emulator on loopback with a bucket ready, and a PublicKivClient built for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "emulator/emulator.h"
#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/client_config.h"
#include "orv_kiv_sdk/config.h"
#include "platform/async/runtime.h"

namespace orv_kiv_sdk::test_support {

inline constexpr std::string_view kEmulatorAccessKey = "AK-TEST";
inline constexpr std::string_view kEmulatorSecretKey = "SK-TEST";
inline constexpr std::string_view kEmulatorBucket = "bkt";

// What a test may change before the client is built.
struct EmulatorClientOptions {
  std::int64_t max_retry_count = 3;
  std::int64_t request_timeout_ms = 10'000;
  std::int64_t connection_timeout_ms = 10'000;
  bool enable_crc = true;
  std::unordered_set<std::string> retryable_409_ecs = {"0026-00000009"};
  // Buckets made before the client starts; the first is `bucket()`.
  std::vector<emulator::BucketSpec> buckets = {emulator::BucketSpec{std::string(kEmulatorBucket)}};
};

// Owns the emulator, a one-thread runtime and the client; members go in
// reverse order, so the client is released before the runtime and the
// emulator stop.
class EmulatorClient {
 public:
  explicit EmulatorClient(EmulatorClientOptions options = {}) {
    emulator::EmulatorOptions emulator_options;
    emulator_options.service.keys[std::string(kEmulatorAccessKey)] =
        emulator::AccessKey{std::string(kEmulatorSecretKey), ""};
    emulator_options.buckets = options.buckets;
    auto started = emulator::Emulator::start(std::move(emulator_options));
    if (!started) {
      ADD_FAILURE() << "emulator did not start: " << started.error();
      return;
    }
    emulator_ = std::move(*started);
    if (!options.buckets.empty()) bucket_ = options.buckets.front().name;

    auto config = config::default_client_config();
    const auto resolved = config::resolve_endpoint(config, emulator_->endpoint(),
                                                   emulator_->service().config().region);
    EXPECT_TRUE(resolved) << resolved.error().format_message();
    config.max_retry_count = options.max_retry_count;
    config.request_timeout_ms = options.request_timeout_ms;
    config.connection_timeout_ms = options.connection_timeout_ms;
    config.enable_crc = options.enable_crc;
    config.retryable_409_ecs = std::move(options.retryable_409_ecs);
    config.dns_cache_async_refresh = false;
    auto client = asynchronous::kiv::create_client(
        std::move(config),
        asynchronous::Credentials{std::string(kEmulatorAccessKey), std::string(kEmulatorSecretKey),
                                  ""},
        runtime_);
    EXPECT_TRUE(client) << client.error().format_message();
    if (client) client_ = std::move(*client);
  }

  EmulatorClient(const EmulatorClient&) = delete;
  EmulatorClient& operator=(const EmulatorClient&) = delete;

  const std::shared_ptr<asynchronous::kiv::PublicKivClient>& client() const { return client_; }
  const std::string& bucket() const { return bucket_; }
  platform::async::Runtime& runtime() { return runtime_; }
  emulator::Emulator& server() { return *emulator_; }
  emulator::Service& service() { return emulator_->service(); }

  // Runs one operation on the runtime and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return runtime_.block_on(std::move(operation));
  }

  std::vector<emulator::JournalEntry> journal() const {
    return emulator_->service().journal().entries();
  }
  // The journal entries of one operation name, in arrival order.
  std::vector<emulator::JournalEntry> journal_of(std::string_view operation) const {
    std::vector<emulator::JournalEntry> out;
    for (auto& entry : journal())
      if (entry.operation == operation) out.push_back(std::move(entry));
    return out;
  }
  void clear_journal() { emulator_->service().journal().clear(); }

  std::uint64_t add_fault(emulator::FaultRule rule) {
    return emulator_->service().faults().add(std::move(rule));
  }
  // "op=GetObject,nth=1,action=status,status=503,header=Retry-After:1"
  std::uint64_t add_fault(std::string_view spec) {
    auto rule = emulator::parse_fault_spec(spec);
    EXPECT_TRUE(rule) << rule.error();
    return rule ? add_fault(std::move(*rule)) : 0;
  }

 private:
  std::unique_ptr<emulator::Emulator> emulator_;
  platform::async::Runtime runtime_{platform::async::RuntimeOptions{.worker_threads = 1}};
  std::shared_ptr<asynchronous::kiv::PublicKivClient> client_;
  std::string bucket_;
};

}  // namespace orv_kiv_sdk::test_support
