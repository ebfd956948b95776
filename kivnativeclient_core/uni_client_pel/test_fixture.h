// Test support of the file-space backend: an in-process file-space emulator on
// loopback and a core client built for backend kind 1 against it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/faults.h"
#include "emulator/pel/pel_emulator.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/testing/memory_byte_stream.h"
#include "kivnativeclient_core/uni_client_pel.h"
#include "platform/bytes/byte_stream.h"
#include "platform/http/headers.h"

namespace kivnativeclient_core::test_support {

// The part before "#" is the instance and the part after it the space, as in request paths of the
// form /v1/instances/ins-1/spaces/docs.
inline constexpr std::string_view kPelBucket = "ins-1#docs";

// Client errors give their bare message, without the decoration of format_message, so tests can
// match the start of the text.
inline std::string pel_message(const KivError& error) {
  if (const auto* client = error.client()) return client->message;
  return error.format_message();
}

// Each test gets its own emulator and client, so journal entries, faults and tokens do not carry
// over. The emulator has to start first, because config() asks it for its endpoint. A test that
// needs other settings changes a copy of config() and calls start_client again.
class PelClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pel_emulator::EmulatorOptions options;
    options.service.access_token = "at-seed";
    auto started = pel_emulator::PelEmulator::start(std::move(options));
    // If the emulator fails to start, the test body is skipped but TearDown still runs, which is
    // why TearDown checks client_ for null.
    ASSERT_TRUE(started) << started.error();
    emulator_ = std::move(*started);
    start_client(config());
  }

  void TearDown() override {
    if (client_) client_->close();
    client_.reset();
  }

  KivClientConfig config() const {
    KivClientConfig config;
    config.backend_type = BackendType::OrvanePel;
    config.auth = AccessKeyAuth{"pel-access-key", "pel-secret-key", ""};
    config.service_domain = EndpointDomain{emulator_->endpoint(), "cn-beijing"};
    config.worker_threads = 2;
    // Tests count requests on the basis of these sizes, for example four parts for 3'500'000
    // bytes, so changing them changes the expected numbers.
    config.part_sizes = {
        .read_part_size = 1 << 20, .write_part_size = 1 << 20, .copy_part_size = 1 << 20};
    config.enable_crc = true;
    config.max_retry_count = 3;
    config.connection_options = ConnectionOptions{.connect_timeout_ms = 5'000,
                                                  .request_timeout_ms = 10'000,
                                                  .max_connections = 16,
                                                  .idle_connection_time_ms = 10'000};
    return config;
  }

  // Builds the client through the core with the default backend factory, or
  // with `adjust` applied to the adapter's options first.
  void start_client(KivClientConfig config,
                    std::function<void(OrvanePelOptions&)> adjust = nullptr) {
    // A second start closes the old client first but leaves the emulator alone, so stored objects
    // and journal entries survive the switch.
    if (client_) client_->close();
    ClientFactories factories;
    if (adjust) {
      // adjust is captured by value, so the factory does not depend on this call's parameter once
      // it has been moved into create.
      factories.backend =
          [adjust](const BackendInputs& inputs) -> KivResult<std::shared_ptr<UniClient>> {
        auto options = orvane_pel_options(inputs);
        adjust(options);
        auto made = OrvanePelClient::create(std::move(options));
        if (!made) return std::unexpected(std::move(made.error()));
        return std::shared_ptr<UniClient>(std::move(*made));
      };
    }
    auto made = KivClient::create(std::move(config), std::move(factories));
    // A fatal assertion leaves only this function. On failure client_ keeps its previous value,
    // which is null on the first start.
    ASSERT_TRUE(made) << pel_message(made.error());
    client_ = std::move(*made);
  }

  std::string bucket() const { return std::string(kPelBucket); }
  UniClient& backend() { return *client_->uni_client(); }

  template <class T>
  KivResult<T> run(boost::asio::awaitable<KivResult<T>> operation) {
    // An awaitable does nothing until it is driven, so the operation starts here and the calling
    // thread waits for its result.
    return client_->run_blocking(std::move(operation));
  }

  UniPutObjectOutput put(const std::string& key, std::string data, WriteOptions options = {},
                         std::optional<ObjectMeta> meta = std::nullopt) {
    // The length is taken before data is moved into the body.
    const auto length = static_cast<std::int64_t>(data.size());
    auto put =
        client_->put_object(bucket(), key, platform::bytes::Bytes::from_string(std::move(data)),
                            length, std::move(options), std::move(meta));
    EXPECT_TRUE(put) << key << ": " << pel_message(put.error());
    // A failed put is recorded but does not stop the test; the caller then gets a default output.
    return put ? std::move(*put) : UniPutObjectOutput{};
  }

  // The whole body of a read, or the stream's error text.
  std::string read_all_of(platform::bytes::ByteStream& body) {
    auto read = client_->runtime()->block_on(read_all(body));
    if (!read) return "error: " + read.error();
    return *read;
  }

  std::vector<emulator::JournalEntry> journal_of(std::string_view operation) const {
    std::vector<emulator::JournalEntry> out;
    // Matching entries keep the journal's order, which tests rely on when they take at(0) or
    // back().
    for (auto& entry : emulator_->service().journal().entries())
      if (entry.operation == operation) out.push_back(std::move(entry));
    return out;
  }
  std::size_t journal_size() const { return emulator_->service().journal().entries().size(); }
  void clear_journal() { emulator_->service().journal().clear(); }
  static std::optional<std::string> header_of(const emulator::JournalEntry& entry,
                                              std::string_view name) {
    auto value = platform::http::find_header(entry.headers, name);
    if (!value) return std::nullopt;
    // The value is copied out because tests pass entries of a temporary journal_of result, and a
    // view into it would dangle.
    return std::string(*value);
  }
  void add_fault(std::string_view spec) {
    // A spec is a comma-separated list such as "op=UploadPart,action=reset". One that does not
    // parse fails the test instead of being dropped.
    auto rule = emulator::parse_fault_spec(spec);
    ASSERT_TRUE(rule) << rule.error();
    emulator_->service().faults().add(std::move(*rule));
  }

  // Members are destroyed in reverse order, so the emulator declared first outlives the client
  // that talks to it.
  std::unique_ptr<pel_emulator::PelEmulator> emulator_;
  std::shared_ptr<KivClient> client_;
};

}  // namespace kivnativeclient_core::test_support
