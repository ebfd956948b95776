// Test support of the public-cloud adapter: an in-process emulator on
// loopback with a flat and a hierarchical bucket, and an adapter built for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "emulator/emulator.h"
#include "kivnativeclient_core/testing/error_text.h"
#include "kivnativeclient_core/testing/memory_byte_stream.h"
#include "kivnativeclient_core/uni_client_kiv.h"
#include "platform/async/runtime.h"
#include "platform/http/headers.h"

namespace kivnativeclient_core::test_support {

// Gives each adapter test a fresh emulator and an adapter whose options point at it. SetUp starts
// the emulator first, because options() reads the region and endpoint from it, and then creates
// the adapter on the fixture's runtime. Test bodies drive the adapter's coroutines to completion
// through run(), and the journal helpers then look at what the emulator recorded. The key pair
// below is registered with the emulator and also handed to the adapter, so both sides must keep
// using these constants.
inline constexpr std::string_view kAdapterAccessKey = "AK-ADAPTER";
inline constexpr std::string_view kAdapterSecretKey = "SK-ADAPTER";
inline constexpr std::string_view kFlatBucket = "flat-bkt";
inline constexpr std::string_view kHnsBucket = "hns-bkt";

// Members go in reverse order: the adapter (which holds the runtime) before
// the emulator stops.
class AdapterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::EmulatorOptions emulator_options;
    emulator_options.service.keys[std::string(kAdapterAccessKey)] =
        emulator::AccessKey{std::string(kAdapterSecretKey), ""};
    emulator_options.buckets = {
        emulator::BucketSpec{std::string(kFlatBucket)},
        emulator::BucketSpec{.name = std::string(kHnsBucket), .type = "hns"}};
    auto started = emulator::Emulator::start(std::move(emulator_options));
    // On failure ASSERT_TRUE returns from SetUp, so the dereference that follows sees a started
    // emulator. The streamed error() is evaluated on failure alone, when there is an error to
    // read.
    ASSERT_TRUE(started) << started.error();
    emulator_ = std::move(*started);
    auto made = OrvaneKivClient::create(options());
    ASSERT_TRUE(made) << made.error().format_message();
    adapter_ = std::move(*made);
  }

  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so adapter_ may still be null
    // here. The shutdown must finish before the reset, while the runtime can still drive it.
    if (adapter_) runtime_->block_on(adapter_->shutdown());
    adapter_.reset();
  }

  // Needs emulator_ to be set already. The default asks for 0 retries, so that a fault added by a
  // test is not hidden behind a second attempt.
  OrvaneKivOptions options(std::int64_t max_retry_count = 0) const {
    OrvaneKivOptions options;
    options.runtime = runtime_;
    options.region = emulator_->service().config().region;
    options.endpoint = emulator_->endpoint();
    options.access_key = std::string(kAdapterAccessKey);
    options.secret_key = std::string(kAdapterSecretKey);
    options.max_retry_count = max_retry_count;
    options.dns_cache_async_refresh = false;
    options.timeouts = ConnectionOptions{.connect_timeout_ms = 5'000,
                                         .request_timeout_ms = 10'000,
                                         .max_connections = 16,
                                         .idle_connection_time_ms = 10'000};
    options.user_agent_pair = std::pair<std::string, std::string>{"welmora-native", "1.0.0"};
    return options;
  }

  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return runtime_->block_on(std::move(operation));
  }

  std::string flat() const { return std::string(kFlatBucket); }
  std::string hns() const { return std::string(kHnsBucket); }

  // A whole-object put of `data` in one chunk, checked to succeed.
  UniPutObjectOutput put(const std::string& bucket, const std::string& key, std::string data,
                         WriteOptions write_options = {}, std::optional<ObjectMeta> meta = {}) {
    // Taken before data is moved into the chunk below, since a moved-from string has no dependable
    // size.
    const auto length = static_cast<std::int64_t>(data.size());
    auto put = run(adapter_->put_object_from_buffer(
        bucket, key, std::vector{platform::bytes::Bytes::from_string(std::move(data))}, length,
        std::move(write_options), std::move(meta), std::nullopt));
    EXPECT_TRUE(put) << put.error().format_message();
    // EXPECT_TRUE lets the test go on after a failure, so a failed put yields an empty output here
    // instead of dereferencing an error.
    return put ? std::move(*put) : UniPutObjectOutput{};
  }

  std::string read_body(platform::bytes::ByteStream& body) {
    auto read = run(read_all(body));
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::string();
  }

  std::vector<emulator::JournalEntry> journal_of(std::string_view operation) const {
    std::vector<emulator::JournalEntry> out;
    for (auto& entry : emulator_->service().journal().entries())
      if (entry.operation == operation) out.push_back(std::move(entry));
    return out;
  }
  std::size_t journal_size() const { return emulator_->service().journal().entries().size(); }
  void clear_journal() { emulator_->service().journal().clear(); }
  // The header of the last request of `operation`, or none.
  std::optional<std::string> last_header(std::string_view operation, std::string_view name) const {
    auto entries = journal_of(operation);
    // The result is none both when no such request was recorded and when the last one lacks the
    // header; a test that must tell these apart can check journal_of first.
    if (entries.empty()) return std::nullopt;
    auto value = platform::http::find_header(entries.back().headers, name);
    if (!value) return std::nullopt;
    // Copied into its own string because entries, which holds the headers, ends with this call.
    return std::string(*value);
  }
  void add_fault(std::string_view spec) {
    auto rule = emulator::parse_fault_spec(spec);
    // A failed ASSERT leaves this helper alone, so after a bad spec the test body carries on
    // without the fault.
    ASSERT_TRUE(rule) << rule.error();
    emulator_->service().faults().add(std::move(*rule));
  }

  std::unique_ptr<emulator::Emulator> emulator_;
  std::shared_ptr<platform::async::Runtime> runtime_ = std::make_shared<platform::async::Runtime>(
      platform::async::RuntimeOptions{.worker_threads = 2});
  std::shared_ptr<OrvaneKivClient> adapter_;
};

}  // namespace kivnativeclient_core::test_support
