/*
 * Builds the adapter from its options and looks after the lifetime and credentials of the two SDK
 * clients it owns, one for reads and one for writes. A backend's inputs are first mapped to
 * options, the options become an SDK configuration, and that configuration is used to create each
 * client. Errors along the way come back as values, and a half-finished build is stopped before
 * its error is returned. Both clients hold their own credentials provider, so refresh, shutdown
 * and destruction have to deal with each of them.
 */
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <map>
#include <utility>
#include <variant>

#include "kivnativeclient_core/uni_client_kiv.h"
#include "orv_kiv_sdk/asynchronous/credential.h"
#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/client_config.h"
#include "orv_kiv_sdk/config.h"

namespace kivnativeclient_core {

namespace asio = boost::asio;
namespace sdk = orv_kiv_sdk::asynchronous;
namespace sdk_config = orv_kiv_sdk::config;

namespace {

// Without a timeouts record the core's own defaults apply; values below 1
// then fall back to the SDK client's defaults.
struct Limits {
  std::int64_t connection_timeout_ms = 10'000;
  std::int64_t request_timeout_ms = 120'000;
  std::int64_t max_connections = 10'000;
  std::int64_t idle_connection_time_ms = 60'000;
};

// The connection limit has two different defaults. Without a record it stays at 10'000, while a
// record holding 0 or a negative number gives 1024; a value of 1 or more is kept as given. For the
// three times, both defaults are equal.
Limits limits_of(const std::optional<ConnectionOptions>& timeouts) {
  Limits limits;
  if (timeouts) {
    limits.connection_timeout_ms = timeouts->connect_timeout_ms;
    limits.request_timeout_ms = timeouts->request_timeout_ms;
    limits.max_connections = timeouts->max_connections;
    limits.idle_connection_time_ms = timeouts->idle_connection_time_ms;
  }
  const auto at_least_one = [](std::int64_t value, std::int64_t fallback) {
    return value < 1 ? fallback : value;
  };
  limits.connection_timeout_ms = at_least_one(limits.connection_timeout_ms, 10'000);
  limits.request_timeout_ms = at_least_one(limits.request_timeout_ms, 120'000);
  limits.max_connections = at_least_one(limits.max_connections, 1024);
  limits.idle_connection_time_ms = at_least_one(limits.idle_connection_time_ms, 60'000);
  return limits;
}

// Fills in every setting before the endpoints are resolved, since the resolvers and the user agent
// step work on the config they are handed. A failure to resolve ends the build before a client is
// created.
KivResult<sdk_config::PublicKivConfig> sdk_config_of(const OrvaneKivOptions& options) {
  auto config = sdk_config::default_client_config();
  config.max_retry_count = options.max_retry_count;
  const Limits limits = limits_of(options.timeouts);
  config.connection_timeout_ms = limits.connection_timeout_ms;
  config.request_timeout_ms = limits.request_timeout_ms;
  config.max_connections = limits.max_connections;
  config.idle_connection_time_ms = limits.idle_connection_time_ms;
  config.enable_crc = options.enable_crc;
  config.enable_verify_ssl = options.enable_verify_ssl;
  config.auto_recognize_content_type = true;
  config.is_custom_domain = options.is_custom_domain;
  config.dns_cache_async_refresh = options.dns_cache_async_refresh;
  // Going through a set drops repeated codes.
  config.retryable_409_ecs = std::unordered_set<std::string>(options.retryable_409_codes.begin(),
                                                             options.retryable_409_codes.end());
  config.agent_product = "kiv";
  config.agent_component = "nativeclient";
  config.agent_version = "1.1.21";
  if (options.user_agent_pair)
    config.agent_pairs = std::map<std::string, std::string>{
        {options.user_agent_pair->first, options.user_agent_pair->second}};

  if (auto resolved =
          sdk_config::resolve_endpoint(config, options.endpoint.value_or(""), options.region);
      !resolved)
    return std::unexpected(std::move(resolved.error()));
  if (auto resolved = sdk_config::resolve_control_endpoint(config, ""); !resolved)
    return std::unexpected(std::move(resolved.error()));
  // Has to come after the agent fields above are filled in.
  sdk_config::user_agent(config);
  return config;
}

sdk::Credentials credentials_of(std::string access_key, std::string secret_key,
                                std::optional<std::string> security_token) {
  return sdk::Credentials{std::move(access_key), std::move(secret_key),
                          std::move(security_token).value_or("")};
}

// Takes the options by constant reference because create uses them twice. The runtime is
// dereferenced without a check, so the caller must have ruled out null.
KivResult<std::shared_ptr<sdk::kiv::PublicKivClient>> build_sdk_client(
    const OrvaneKivOptions& options) {
  auto config = sdk_config_of(options);
  if (!config) return std::unexpected(std::move(config.error()));
  return sdk::kiv::create_client(
      std::move(*config),
      credentials_of(options.access_key, options.secret_key, options.security_token),
      *options.runtime);
}

// Replaces the static credentials of one client; a client signing with
// minted credentials cannot take static ones.
KivResult<void> swap_credentials(sdk::kiv::PublicKivClient& client, const std::string& access_key,
                                 const std::string& secret_key,
                                 const std::optional<std::string>& security_token) {
  const auto current = client.credentials.provider.load();
  // A missing provider is refused like one of another kind; the cast yields null unless the
  // provider is a static one.
  if (!current || !dynamic_cast<sdk::StaticCredentialsProvider*>(current.get()))
    return std::unexpected(KivError::client_error("refresh credentials failed"));
  // A new provider replaces the old one as a whole, so key, secret and token change together and
  // no mixture of old and new can be read.
  client.credentials.provider.store(std::make_shared<sdk::StaticCredentialsProvider>(
      credentials_of(access_key, secret_key, security_token)));
  return {};
}

}  // namespace

// Checks the runtime first, because building a client dereferences it. Both clients come from the
// same options, but share neither configuration nor credentials provider.
KivResult<std::shared_ptr<OrvaneKivClient>> OrvaneKivClient::create(OrvaneKivOptions options) {
  if (!options.runtime)
    return std::unexpected(KivError::client_error_with_cause(
        "build kiv client error", orv_kiv_sdk::KivErrorCauseKind::DefaultError, "no runtime"));
  auto wclient = build_sdk_client(options);
  if (!wclient) return std::unexpected(std::move(wclient.error()));
  auto rclient = build_sdk_client(options);
  if (!rclient) {
    // The write client's background work must not outlive a failed build.
    (*wclient)->closed->store(true);
    (*wclient)->stop_channel.close();
    return std::unexpected(std::move(rclient.error()));
  }
  // The two clients have the same type, so swapping these arguments would compile and send reads
  // through the write client. The order is read client, then write client.
  return std::make_shared<OrvaneKivClient>(Passkey{}, std::move(options.runtime),
                                           std::move(*rclient), std::move(*wclient));
}

OrvaneKivClient::OrvaneKivClient(Passkey, std::shared_ptr<ClientRuntime> runtime,
                                 std::shared_ptr<SdkClient> rclient,
                                 std::shared_ptr<SdkClient> wclient)
    : runtime_(std::move(runtime)), rclient_(std::move(rclient)), wclient_(std::move(wclient)) {}

// A destructor cannot await, so it only signals both clients to stop and waits for nothing. Use
// shutdown to wait for them. Signalling a client again after a shutdown sets the same flag.
OrvaneKivClient::~OrvaneKivClient() {
  // Background work that no shutdown stopped ends with its client.
  for (SdkClient* client : {rclient_.get(), wclient_.get()}) {
    // Guards against a client pointer that was null when handed to the constructor.
    if (client == nullptr) continue;
    client->closed->store(true);
    client->stop_channel.close();
  }
}

// The clients are shut down one after the other, the read client first; the second starts only
// when the first has finished.
asio::awaitable<void> OrvaneKivClient::shutdown() {
  co_await sdk::kiv::shutdown(rclient_);
  co_await sdk::kiv::shutdown(wclient_);
}

// Both clients must be switched, or reads and writes would sign with different keys. Nothing is
// awaited between the two swaps.
UniTask<void> OrvaneKivClient::refresh_credentials(std::string access_key, std::string secret_key,
                                                   std::optional<std::string> security_token) {
  for (const auto& client : {wclient_, rclient_}) {
    if (auto swapped = swap_credentials(*client, access_key, secret_key, security_token); !swapped)
      co_return std::unexpected(std::move(swapped.error()));
  }
  // A task without a value still carries a result, so success is returned explicitly.
  co_return KivResult<void>{};
}

// Translates the general configuration into this backend's options. The domain and the
// authentication are variants: when one holds another alternative, get_if returns null and the
// related options keep their defaults.
OrvaneKivOptions orvane_kiv_options(const BackendInputs& inputs) {
  const KivClientConfig& config = inputs.config;
  OrvaneKivOptions options;
  options.runtime = inputs.runtime;
  if (const auto* domain = std::get_if<EndpointDomain>(&config.service_domain)) {
    options.region = domain->region.value_or("");
    if (!domain->endpoint.empty()) options.endpoint = domain->endpoint;
  }
  if (const auto* auth = std::get_if<AccessKeyAuth>(&config.auth)) {
    options.access_key = auth->access_key;
    options.secret_key = auth->secret_key;
    // An empty token is turned into an absent one, so the options tell "no token" apart by
    // presence.
    if (!auth->security_token.empty()) options.security_token = auth->security_token;
  }
  options.max_retry_count = inputs.max_retry_count;
  options.enable_crc = config.enable_crc;
  options.dns_cache_async_refresh = config.dns_cache_async_refresh;
  options.timeouts = config.connection_options;
  options.user_agent_pair = std::pair{config.product_info.token, config.product_info.version};
  options.enable_verify_ssl = config.enable_verify_ssl;
  options.is_custom_domain = inputs.is_custom_domain;
  options.optional_switch = inputs.backend_flag;
  options.retryable_409_codes = config.retryable_409_ecs;
  return options;
}

KivResult<std::shared_ptr<UniClient>> make_orvane_kiv_backend(const BackendInputs& inputs) {
  auto made = OrvaneKivClient::create(orvane_kiv_options(inputs));
  if (!made) return std::unexpected(std::move(made.error()));
  // Widens the pointer to the general client interface; ownership moves along with it.
  return std::shared_ptr<UniClient>(std::move(*made));
}

}  // namespace kivnativeclient_core
