// A client of the internal SDK against an in-process internal-store emulator,
// with the waits between attempts recorded instead of slept, for the tests of
// the client's operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "emulator/internal/internal_emulator.h"
#include "kiv_sdk/kiv.h"
#include "platform/async/runtime.h"
#include "platform/http/testing_run.h"

namespace kiv_sdk::testing {

using platform::http::testing::run_coro;
using std::chrono::milliseconds;

inline constexpr const char* kBucket = "e2e-bucket";

inline boost::asio::awaitable<void> record_wait(std::vector<milliseconds>* waits,
                                                milliseconds wait) {
  waits->push_back(wait);
  co_return;
}

inline boost::asio::awaitable<KivResult<std::string>> drain(
    std::unique_ptr<platform::bytes::ByteStream> body) {
  std::string out;
  for (;;) {
    auto chunk = co_await body->next();
    if (!chunk) co_return std::unexpected(KivError::client_error_from_string(chunk.error()));
    if (!*chunk) co_return out;
    out.append((*chunk)->view());
  }
}

class EmulatedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::internal::InternalEmulatorOptions options;
    options.buckets.push_back({.name = kBucket, .versioning = versioning_});
    options.keys.push_back({"AK", {.secret_key = "SK"}});
    auto started = emulator::internal::InternalEmulator::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    emu_ = std::move(*started);
    client_ = make_client(false);
  }
  void TearDown() override {
    client_.reset();
    if (emu_) emu_->stop();
  }

  std::unique_ptr<InternalKivClient> make_client(bool jor_acp, std::string token = {},
                                                 platform::async::Runtime* runtime = nullptr) {
    config::ClientConfig config;
    config.endpoint = "127.0.0.1:" + std::to_string(emu_->port()) + endpoint_suffix_;
    config.region = "cn-local-1";
    config.user_service_name = "svc";
    config.max_retry_count = 3;
    if (timeouts_ms_) {
      config.request_timeout_ms = *timeouts_ms_;
      config.connect_timeout_ms = *timeouts_ms_;
      config.idle_connection_time_ms = *timeouts_ms_;
    }
    config.use_blocking_file_io = blocking_file_io_;
    std::optional<std::string> test_addresses;
    if (!static_addresses_.empty()) {
      config.endpoint.clear();
      config.rendezvous_selection = true;
      test_addresses = static_addresses_;
    }
    auto shared = std::make_shared<const config::ClientConfig>(config);
    auto t = run_coro(
        io_, transport::Transport::create(shared, kBucket, [test_addresses](std::string_view name) {
          return name == "TEST_KIVAPI_ADDR" ? test_addresses : std::optional<std::string>();
        }));
    if (t) transport_ = *t;
    EXPECT_TRUE(t) << t.error().format_message();
    InternalKivClient::Parts parts{.bucket = kBucket, .transport = *t, .config = shared};
    parts.jor_acp = jor_acp;
    parts.runtime = runtime;
    if (!token.empty()) parts.token_provider = std::make_shared<jor::StaticJorTokenProvider>(token);
    if (!jor_acp)
      parts.credentials = {
          .kind = CredentialSource::Kind::AccessKey, .access_key = "AK", .secret_key = "SK"};
    parts.sleep = [this](milliseconds wait) { return record_wait(&waits_, wait); };
    return std::make_unique<InternalKivClient>(std::move(parts));
  }

  KivResult<PutObjectOutput> put(const std::string& key, std::string content) {
    PutObjectFromBufferInput input;
    input.key = key;
    input.content = std::vector<std::uint8_t>(content.begin(), content.end());
    return run_coro(io_, client_->put_object_from_buffer(input));
  }

  void fault(emulator::FaultRule rule) { emu_->store().faults().add(std::move(rule)); }
  std::vector<emulator::JournalEntry> journal() { return emu_->store().journal().entries(); }

  bool versioning_ = false;  // set before SetUp runs
  // Appended to the endpoint of clients made next (for example "/").
  std::string endpoint_suffix_;
  // When set, the request, connect and idle time-outs of clients made next.
  std::optional<std::uint64_t> timeouts_ms_;
  // When set, clients made next go to this "TEST_KIVAPI_ADDR" list, each
  // request to the address that rendezvous hashing of its key picks.
  std::string static_addresses_;
  std::shared_ptr<transport::Transport> transport_;  // of the client made last
  // A client whose local files are read on a runtime's blocking pool, by
  // blocking reads or through the asynchronous reader; the runtime outlives
  // every client of the test.
  void use_runtime(bool blocking_file_io) {
    blocking_file_io_ = blocking_file_io;
    if (!runtime_) {
      runtime_ = std::make_unique<platform::async::Runtime>(
          platform::async::RuntimeOptions{.worker_threads = 1});
    }
    client_ = make_client(false, {}, runtime_.get());
  }
  bool blocking_file_io_ = false;

  std::unique_ptr<platform::async::Runtime> runtime_;
  boost::asio::io_context io_;
  std::unique_ptr<emulator::internal::InternalEmulator> emu_;
  std::unique_ptr<InternalKivClient> client_;
  std::vector<milliseconds> waits_;
};

inline std::string header(const emulator::JournalEntry& e, std::string_view name) {
  for (const auto& [n, v] : e.headers) {
    if (platform::http::to_lower(n) == name) return v;
  }
  return "<absent>";
}

}  // namespace kiv_sdk::testing
