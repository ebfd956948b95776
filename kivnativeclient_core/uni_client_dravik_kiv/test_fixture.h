// Test support of the internal-store adapter: an in-process internal emulator
// on loopback (store, discovery agent, name service) with one bucket and one
// key pair, and adapters built for it in any endpoint or authentication mode.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dravik_sd/consul/lookup.h"
#include "emulator/internal/internal_emulator.h"
#include "kivnativeclient_core/testing/error_text.h"
#include "kivnativeclient_core/testing/memory_byte_stream.h"
#include "kivnativeclient_core/uni_client_dravik_kiv.h"
#include "platform/async/runtime.h"
#include "platform/http/headers.h"

namespace kivnativeclient_core::test_support {

// The emulator is started with this key pair and options() signs with the same one, so both sides
// agree without further setup.
inline constexpr std::string_view kInternalAccessKey = "AK-INTERNAL";
inline constexpr std::string_view kInternalSecretKey = "SK-INTERNAL";
inline constexpr std::string_view kInternalBucket = "int-bkt";
inline constexpr std::string_view kInternalService = "kiv.api";

// An environment of fixed variables for the SDK clients.
inline kiv_sdk::config::EnvReader env_of(std::map<std::string, std::string> variables) {
  // The closure owns the map, so the reader stays usable after env_of returns. A variable set to
  // an empty string yields that string, which differs from an unset one.
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// Members go in reverse order: the adapter (which holds the runtime) before
// the emulator stops.
class InternalAdapterFixture : public ::testing::Test {
 protected:
  // The order matters: the emulator must be running before its ports can be read, and the agent
  // override is in place before the first adapter is created.
  void SetUp() override {
    emulator::internal::InternalEmulatorOptions emulator_options;
    // The same region_ goes into options(), so changing it in a test before SetUp changes the
    // emulator and the fixed endpoint together.
    emulator_options.store.auth.region = region_;
    emulator_options.buckets.push_back(
        {.name = std::string(kInternalBucket), .versioning = versioning_});
    emulator_options.keys.push_back(
        {std::string(kInternalAccessKey), {.secret_key = std::string(kInternalSecretKey)}});
    emulator_options.store_services = {std::string(kInternalService)};
    auto started = emulator::internal::InternalEmulator::start(std::move(emulator_options));
    // A failed ASSERT returns from SetUp, so the dereference below is reached only with a started
    // emulator.
    ASSERT_TRUE(started) << started.error();
    emulator_ = std::move(*started);
    dravik_sd::consul::set_agent_address_override("127.0.0.1:" +
                                                  std::to_string(emulator_->discovery_port()));
    auto made = DravikKivClient::create(options());
    ASSERT_TRUE(made) << made.error().format_message();
    adapter_ = std::move(*made);
  }

  // The adapter is shut down while the emulator is still alive, since emulator_ is destroyed only
  // with the fixture.
  void TearDown() override {
    // adapter_ is null when SetUp stopped early, hence the check.
    if (adapter_) runtime_->block_on(adapter_->shutdown());
    adapter_.reset();
    // The override is set outside the fixture's own members, so it has to be cleared explicitly or
    // a later test could look for an agent that has gone.
    dravik_sd::consul::set_agent_address_override(std::nullopt);
  }

  // Needs a started emulator, because the port is read from it on each call.
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(emulator_->port()); }

  // A fixed endpoint with the emulator's key pair; no environment.
  DravikKivOptions options(std::uint64_t max_retry_count = 0) const {
    DravikKivOptions options;
    options.runtime = runtime_;
    options.endpoint = uni_client_dravik_kiv::FixedEndpoint{region_, "http://" + endpoint()};
    options.auth =
        AccessKeyAuth{std::string(kInternalAccessKey), std::string(kInternalSecretKey), ""};
    options.max_retry_count = max_retry_count;
    options.timeouts = ConnectionOptions{.connect_timeout_ms = 5'000,
                                         .request_timeout_ms = 10'000,
                                         .max_connections = 16,
                                         .idle_connection_time_ms = 10'000};
    options.user_agent_product = std::pair<std::string, std::string>{"welmora-native", "1.0.0"};
    // An empty map makes each lookup through this reader return nothing, so variables of the host
    // machine don't leak in by this route.
    options.env = env_of({});
    return options;
  }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. On failure the
  // test goes on with a null pointer, so callers should check it before use.
  std::shared_ptr<DravikKivClient> make(DravikKivOptions options) const {
    auto made = DravikKivClient::create(std::move(options));
    EXPECT_TRUE(made) << made.error().format_message();
    return made ? std::move(*made) : nullptr;
  }

  // Blocks the test thread until the coroutine has finished on runtime_, which lets tests be
  // written as plain sequential code.
  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return runtime_->block_on(std::move(operation));
  }

  std::string bucket() const { return std::string(kInternalBucket); }

  // A whole-object put of `data` in one chunk, checked to succeed.
  UniPutObjectOutput put(const std::string& key, std::string data, WriteOptions write_options = {},
                         std::optional<ObjectMeta> meta = {}, DravikKivClient* adapter = nullptr) {
    // Read before data is moved into the chunk. Inside the call, the order of reading the size and
    // moving the string would be unspecified. For "hello" the length is 5.
    const auto length = static_cast<std::int64_t>(data.size());
    // A null adapter selects the fixture's own; tests pass another to write through different
    // options.
    auto put = run((adapter ? adapter : adapter_.get())
                       ->put_object_from_buffer(
                           bucket(), key,
                           std::vector{platform::bytes::Bytes::from_string(std::move(data))},
                           length, std::move(write_options), std::move(meta), std::nullopt));
    EXPECT_TRUE(put) << put.error().format_message();
    // A failed put is recorded and yields a default output, so the test continues instead of
    // crashing on the dereference.
    return put ? std::move(*put) : UniPutObjectOutput{};
  }

  std::string read_body(platform::bytes::ByteStream& body) {
    auto read = run(read_all(body));
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::string();
  }

  // The whole object through the adapter, checked to succeed.
  std::string get(const std::string& key) {
    auto got = run(adapter_->get_object(bucket(), key, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt));
    EXPECT_TRUE(got) << got.error().format_message();
    // An empty string can mean an empty object, an output without a body or a failed get; a
    // missing body alone records no failure.
    return got && got->body ? read_body(*got->body) : std::string();
  }

  std::vector<emulator::JournalEntry> journal() const {
    return emulator_->store().journal().entries();
  }
  // Keeps the journal's order, so the last element is the latest entry of that operation. Entries
  // can be moved out because journal() returns its own vector.
  std::vector<emulator::JournalEntry> journal_of(std::string_view operation) const {
    std::vector<emulator::JournalEntry> out;
    for (auto& entry : journal())
      if (entry.operation == operation) out.push_back(std::move(entry));
    return out;
  }
  // Call this between the preparation and the step under test, so that journal_of sees only the
  // later requests.
  void clear_journal() { emulator_->store().journal().clear(); }
  // The header of the last request of `operation`, or none.
  std::optional<std::string> last_header(std::string_view operation, std::string_view name) const {
    auto entries = journal_of(operation);
    if (entries.empty()) return std::nullopt;
    auto value = platform::http::find_header(entries.back().headers, name);
    if (!value) return std::nullopt;
    // Copied into an owned string, since entries ends with this function.
    return std::string(*value);
  }

  // Set before SetUp runs. Discovered servers are signed for without a region.
  bool versioning_ = false;
  // Takes part in both the emulator's authentication and the fixed endpoint.
  std::string region_ = "cn-local-1";
  std::unique_ptr<emulator::internal::InternalEmulator> emulator_;
  std::shared_ptr<platform::async::Runtime> runtime_ = std::make_shared<platform::async::Runtime>(
      platform::async::RuntimeOptions{.worker_threads = 2});
  // Null until SetUp has succeeded. Tests may use it directly or build further adapters with
  // make().
  std::shared_ptr<DravikKivClient> adapter_;
};

}  // namespace kivnativeclient_core::test_support
