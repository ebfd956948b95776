/*
 * Builds the adapter from options and checks what its read client and its write client carry:
 * limits, user agent, retry codes, DNS refresh tasks and keys. The construction tests share one
 * pattern: a one-thread runtime, offline options with a few fields changed, then create; where
 * that succeeds, snapshots of both clients are compared and shutdown is awaited on the same
 * runtime. The credential tests use the fixture's emulator and do send requests. The last test
 * covers only the mapping from core options to adapter options and builds no client.
 */
#include <gtest/gtest.h>

#include <memory>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/uni_client_kiv.h"
#include "kivnativeclient_core/uni_client_kiv/test_fixture.h"
#include "orv_kiv_sdk/asynchronous/kiv.h"

namespace kivnativeclient_core {
namespace {

using test_support::AdapterFixture;
using test_support::message_of;

// The runtime is shared: the options get one reference and the test keeps another, because it
// still needs the runtime to drive shutdown at the end.
std::shared_ptr<platform::async::Runtime> small_runtime() {
  return std::make_shared<platform::async::Runtime>(
      platform::async::RuntimeOptions{.worker_threads = 1});
}

// Valid options with an explicit region and no endpoint. The background DNS refresh is off here,
// and the test about refresh tasks turns it on again. A null runtime passes through unchanged,
// which the failure test relies on.
OrvaneKivOptions offline_options(std::shared_ptr<platform::async::Runtime> runtime) {
  OrvaneKivOptions options;
  options.runtime = std::move(runtime);
  options.region = "cn-beijing";
  options.access_key = "ak";
  options.secret_key = "sk";
  options.dns_cache_async_refresh = false;
  return options;
}

// One row: the timeouts given to the adapter and the four values expected in both clients. An
// unset record is a case of its own, distinct from a record full of zeros. The name becomes the
// test's suffix, so it must be unique and made of characters googletest accepts there.
struct LimitsCase {
  const char* name;
  std::optional<ConnectionOptions> timeouts;
  std::int64_t connection, request, connections, idle;
};

class AdapterLimits : public ::testing::TestWithParam<LimitsCase> {};

TEST_P(AdapterLimits, BothClientsCarryTheLimits) {
  auto runtime = small_runtime();
  auto options = offline_options(runtime);
  options.timeouts = GetParam().timeouts;
  auto made = OrvaneKivClient::create(options);
  ASSERT_TRUE(made) << made.error().format_message();
  for (const auto& client : {(*made)->rclient(), (*made)->wclient()}) {
    // One snapshot serves the four checks, so the values compared belong to the same state of the
    // client.
    const auto config = client->snapshot();
    EXPECT_EQ(config->connection_timeout_ms, GetParam().connection);
    EXPECT_EQ(config->request_timeout_ms, GetParam().request);
    EXPECT_EQ(config->max_connections, GetParam().connections);
    EXPECT_EQ(config->idle_connection_time_ms, GetParam().idle);
  }
  // Shutdown is asynchronous: without block_on it would not have finished when the test's locals
  // go away.
  runtime->block_on((*made)->shutdown());
}

// An absent record and a record with non-positive fields differ only in the connection limit:
// 10'000 without a record, but 1024 for a field of 0 or -3. The other three defaults are the same
// either way. The last row, 1 to 4, shows that positive values are taken as they are and in which
// order the record holds them.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterLimits,
    ::testing::Values(LimitsCase{"NoRecord", std::nullopt, 10'000, 120'000, 10'000, 60'000},
                      LimitsCase{"ZeroValues", ConnectionOptions{}, 10'000, 120'000, 1024, 60'000},
                      LimitsCase{"NegativeValues", ConnectionOptions{-1, -2, -3, -4}, 10'000,
                                 120'000, 1024, 60'000},
                      LimitsCase{"Given", ConnectionOptions{1, 2, 3, 4}, 1, 2, 3, 4}),
    [](const auto& info) { return info.param.name; });

TEST(AdapterConstruction, TwoEqualClientsWithTheFixedUserAgent) {
  auto runtime = small_runtime();
  auto options = offline_options(runtime);
  options.user_agent_pair = std::pair<std::string, std::string>{"welmora-native", "1.0.0"};
  options.retryable_409_codes = {"0026-00000022"};
  options.enable_crc = false;
  options.max_retry_count = 7;
  auto made = OrvaneKivClient::create(options);
  ASSERT_TRUE(made) << made.error().format_message();
  const auto& adapter = **made;
  // Compares identity, not content: the two clients are separate objects, and the loop below shows
  // that their settings agree.
  EXPECT_NE(adapter.rclient(), adapter.wclient());
  EXPECT_EQ(adapter.backend_type(), BackendType::OrvaneKiv);
  EXPECT_EQ(adapter.directory_header_name(), "x-kiv-directory");
  for (const auto& client : {adapter.rclient(), adapter.wclient()}) {
    const auto config = client->snapshot();
    // The configured pair is appended in parentheses and joined by a slash: "welmora-native" and
    // "1.0.0" end the text as "(welmora-native/1.0.0)".
    EXPECT_EQ(config->user_agent,
              "orv-kiv-sdk/2.9.21 (linux/x86_64) -- kiv/nativeclient/1.1.21(welmora-native/1.0.0)");
    EXPECT_EQ(config->region, "cn-beijing");
    // No endpoint was given, so a domain that is not empty must have been derived from the region.
    EXPECT_FALSE(config->domain.empty());
    EXPECT_EQ(config->retryable_409_ecs, (std::unordered_set<std::string>{"0026-00000022"}));
    EXPECT_FALSE(config->enable_crc);
    EXPECT_EQ(config->max_retry_count, 7);
    // The options above set none of the next three values, so these checks pin the defaults.
    EXPECT_TRUE(config->auto_recognize_content_type);
    EXPECT_EQ(config->dns_cache_minutes, 15);
    EXPECT_TRUE(config->proxy_host.empty());
  }
  runtime->block_on((*made)->shutdown());
  // The adapter is still owned by the result, so it may be read after shutdown, which marks the
  // clients closed but does not destroy them.
  EXPECT_TRUE(adapter.rclient()->closed->load());
  EXPECT_TRUE(adapter.wclient()->closed->load());
}

TEST(AdapterConstruction, ShutdownStopsTheDnsRefreshOfBothClients) {
  auto runtime = small_runtime();
  auto options = offline_options(runtime);
  options.dns_cache_async_refresh = true;
  auto made = OrvaneKivClient::create(options);
  ASSERT_TRUE(made) << made.error().format_message();
  const auto& adapter = **made;
  for (const auto& client : {adapter.rclient(), adapter.wclient()}) {
    // Asserted rather than expected, because the next line dereferences it. Each client owns one
    // refresh task of its own.
    ASSERT_TRUE(client->background_tasks);
    EXPECT_EQ(client->background_tasks->size(), 1u);
  }
  runtime->block_on((*made)->shutdown());
  for (const auto& client : {adapter.rclient(), adapter.wclient()}) {
    EXPECT_TRUE(client->closed->load());
    // The refresh tasks were taken and joined.
    EXPECT_FALSE(client->background_tasks);
  }
}

// Each case spoils one field of otherwise valid options. A region of blanks counts as none, a
// region without a known endpoint gives a different message, and a null runtime fails with the
// general build error.
TEST(AdapterConstruction, EndpointFailuresEndConstruction) {
  auto runtime = small_runtime();
  auto no_region = offline_options(runtime);
  no_region.region = "  ";
  auto made = OrvaneKivClient::create(no_region);
  ASSERT_FALSE(made);
  EXPECT_EQ(message_of(made.error()), "no region specified");

  auto unknown_region = offline_options(runtime);
  unknown_region.region = "nowhere-1";
  made = OrvaneKivClient::create(unknown_region);
  ASSERT_FALSE(made);
  EXPECT_EQ(message_of(made.error()), "no endpoint specified");

  auto no_runtime = offline_options(nullptr);
  made = OrvaneKivClient::create(no_runtime);
  ASSERT_FALSE(made);
  EXPECT_EQ(message_of(made.error()), "build kiv client error");
}

class AdapterCredentials : public AdapterFixture {};

// The first request proves that the fixture's keys work, so the later 403 answers can only come
// from the swap. Reading a bucket exercises the read client and creating one the write client;
// restoring the keys must make both calls succeed again.
TEST_F(AdapterCredentials, RefreshSwapsTheKeysOfBothClients) {
  ASSERT_TRUE(run(adapter_->head_bucket(flat())));
  auto refreshed = run(adapter_->refresh_credentials("AK-OTHER", "SK-OTHER", std::nullopt));
  ASSERT_TRUE(refreshed) << refreshed.error().format_message();
  // Unknown keys now: the read and the write client both sign with them.
  auto head = run(adapter_->head_bucket(flat()));
  ASSERT_FALSE(head);
  // The kind of error is settled before server() is dereferenced, since only a service answer has
  // a status code to compare.
  ASSERT_TRUE(head.error().is_server());
  EXPECT_EQ(head.error().server()->status_code, 403);
  auto create = run(adapter_->create_bucket("other-bkt", "fns"));
  ASSERT_FALSE(create);
  ASSERT_TRUE(create.error().is_server());
  EXPECT_EQ(create.error().server()->status_code, 403);

  refreshed = run(adapter_->refresh_credentials(std::string(test_support::kAdapterAccessKey),
                                                std::string(test_support::kAdapterSecretKey),
                                                std::nullopt));
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(run(adapter_->head_bucket(flat())));
  EXPECT_TRUE(run(adapter_->create_bucket("other-bkt", "fns")));
}

// No backend is handed to the core client, so the backend type checked below shows which one its
// default factory picks. The calls return their results directly and need no run helper.
TEST_F(AdapterCredentials, DefaultFactoryBuildsTheBackendForTheCoreClient) {
  KivClientConfig config;
  config.worker_threads = 1;
  config.service_domain =
      EndpointDomain{emulator_->endpoint(), emulator_->service().config().region};
  config.auth = AccessKeyAuth{std::string(test_support::kAdapterAccessKey),
                              std::string(test_support::kAdapterSecretKey), ""};
  auto client = KivClient::create(std::move(config));
  ASSERT_TRUE(client) << client.error().format_message();
  ASSERT_EQ((*client)->uni_client()->backend_type(), BackendType::OrvaneKiv);
  auto head = (*client)->head_bucket(flat());
  ASSERT_TRUE(head) << head.error().format_message();
  EXPECT_EQ(head->name, flat());
  EXPECT_EQ(head->request_info.status_code, 200);
  auto type = (*client)->get_bucket_type(hns());
  ASSERT_TRUE(type) << type.error().format_message();
  EXPECT_EQ(type->bucket_type, orv_kiv_sdk::BucketType::Hns);
  // Directory markers are empty puts.
  auto made = (*client)->mkdir(flat(), "d/e/", std::nullopt, std::nullopt, true,
                               CheckExistsMode::None);
  ASSERT_TRUE(made) << made.error().format_message();
  // The marker is read back under the same key, trailing slash included, and must have size 0.
  auto marker = (*client)->head_object(flat(), "d/e/", std::nullopt);
  ASSERT_TRUE(marker) << marker.error().format_message();
  EXPECT_EQ(marker->object.size, 0);
  (*client)->close();
}

// A pure mapping, so a null runtime does no harm here. An empty endpoint and an empty token must
// become unset values, not empty texts, while the user agent pair appears although the config
// never mentions it.
TEST(AdapterOptions, CoreOptionsBecomeAdapterOptions) {
  KivClientConfig config;
  config.service_domain = EndpointDomain{"", "cn-beijing"};
  config.auth = AccessKeyAuth{"ak", "sk", ""};
  config.enable_crc = true;
  config.retryable_409_ecs = {"x"};
  const BackendInputs inputs{.config = config, .runtime = nullptr, .max_retry_count = 4};
  const auto options = orvane_kiv_options(inputs);
  EXPECT_EQ(options.region, "cn-beijing");
  EXPECT_FALSE(options.endpoint);
  EXPECT_FALSE(options.security_token);
  EXPECT_EQ(options.max_retry_count, 4);
  EXPECT_EQ(options.user_agent_pair,
            (std::pair<std::string, std::string>{"welmora-native", "1.0.0"}));
  EXPECT_EQ(options.retryable_409_codes, (std::set<std::string>{"x"}));
  EXPECT_FALSE(options.is_custom_domain);
  EXPECT_FALSE(options.optional_switch);
}

}  // namespace
}  // namespace kivnativeclient_core
