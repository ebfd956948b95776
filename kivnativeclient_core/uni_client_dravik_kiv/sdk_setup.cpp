/*
 * Turns a set's settings and an authentication snapshot into one ready SDK client.
 * build_sdk_client drives the work: bucket_config fills a ClientConfig, starting with
 * apply_endpoint, then the environment and user-agent steps run on it while it is still mutable.
 * After that it is frozen as a shared const object, which the transport and the client both
 * receive. Each fallible step hands its error back at once, so later steps can rely on the earlier
 * ones. In the exchange mode the client has to be built before its access keys exist, because it
 * performs the exchange itself.
 */
#include "kivnativeclient_core/uni_client_dravik_kiv/sdk_setup.h"

#include <utility>

#include "kiv_sdk/default_jor.h"
#include "kiv_sdk/kiv.h"
#include "kiv_sdk/transport.h"
#include "platform/text/trim.h"

namespace kivnativeclient_core::uni_client_dravik_kiv {

namespace asio = boost::asio;
namespace sdk_config = kiv_sdk::config;

namespace {

// Zero means "not set": the field then keeps whatever value ClientConfig started with.
void set_if_not_zero(std::uint64_t& field, std::uint64_t value) {
  if (value != 0) field = value;
}

}  // namespace

// The two branches write disjoint fields: a fixed endpoint sets scheme, endpoint and region, while
// discovery leaves those three as they were.
KivResult<void> apply_endpoint(sdk_config::ClientConfig& config,
                               const DravikKivEndpoint& endpoint) {
  if (const auto* fixed = std::get_if<FixedEndpoint>(&endpoint)) {
    if (!fixed->endpoint) return orv_kiv_sdk::fail("endpoint is None");
    std::string_view text = *fixed->endpoint;
    if (text.starts_with("https://")) {
      config.scheme = "https";
      text.remove_prefix(8);
    } else if (text.starts_with("http://")) {
      config.scheme = "http";
      text.remove_prefix(7);
    }
    config.endpoint = std::string(text);
    config.region = fixed->region;
    return {};
  }
  const auto& discovery = std::get<Discovery>(endpoint);
  if (!discovery.qsn.empty()) config.service_identifier = discovery.qsn;
  if (discovery.idc) config.idc = *discovery.idc;
  if (discovery.cluster) config.cluster = *discovery.cluster;
  if (discovery.qel_idc) config.qel_idc = *discovery.qel_idc;
  if (discovery.address_family) config.address_family = *discovery.address_family;
  config.use_qel = discovery.use_qel;
  return {};
}

KivResult<sdk_config::ClientConfig> bucket_config(const SetSettings& settings,
                                                  const SdkAuth& auth) {
  sdk_config::ClientConfig config;
  if (auto applied = apply_endpoint(config, settings.endpoint); !applied)
    return std::unexpected(std::move(applied.error()));
  set_if_not_zero(config.max_connections, settings.max_connections);
  set_if_not_zero(config.idle_connection_time_ms, settings.idle_connection_time_ms);
  set_if_not_zero(config.request_timeout_ms, settings.request_timeout_ms);
  set_if_not_zero(config.connect_timeout_ms, settings.connection_timeout_ms);
  // Assigned without the zero filter, so a retry count of 0 really reaches the configuration.
  config.max_retry_count = settings.max_retry_count;
  config.enable_crc = settings.enable_crc;
  config.enable_verify_ssl = settings.enable_verify_ssl;
  config.user_agent_product = "dravik_kiv";
  config.user_agent_component = "nativeclient";
  config.user_agent_version = "1.1.21";
  // An absent timeout and a timeout of 0 are treated alike: the configuration keeps its own value.
  if (settings.server_timeout_secs && *settings.server_timeout_secs != 0)
    config.server_timeout_secs = settings.server_timeout_secs;
  config.identity_token_mode = auth.jor_mode;
  config.user_service_name = auth.user_service_name;
  if (settings.user_agent_product)
    config.user_agent_extras = std::map<std::string, std::string>{
        {settings.user_agent_product->first, settings.user_agent_product->second}};
  return config;
}

// Settings are held by reference across suspensions, so the caller must keep them alive until the
// awaitable finishes.
asio::awaitable<KivResult<std::shared_ptr<kiv_sdk::InternalKivClient>>> build_sdk_client(
    const SetSettings& settings, std::string bucket, AuthSnapshot snapshot) {
  SdkAuth auth = sdk_auth_of(snapshot);
  auto configured = bucket_config(settings, auth);
  if (!configured) co_return std::unexpected(std::move(configured.error()));
  sdk_config::force_service_identifier(*configured, settings.env);
  sdk_config::user_agent(*configured);
  // A provider from the snapshot wins; the default one is made only for a non-zero mode that
  // brought none.
  if (!auth.token_provider && auth.jor_mode != 0)
    auth.token_provider =
        std::make_shared<kiv_sdk::jor::DefaultJorTokenProvider>(settings.runtime.get());
  auto config = std::make_shared<const sdk_config::ClientConfig>(std::move(*configured));

  // The bucket is passed unmoved because Parts takes it over below.
  auto transport = co_await kiv_sdk::transport::Transport::create(config, bucket, settings.env);
  if (!transport) co_return std::unexpected(std::move(transport.error()));

  const bool exchange = auth.jor_mode == static_cast<std::uint8_t>(JorMode::ToAkSk);
  kiv_sdk::InternalKivClient::Parts parts{
      .bucket = std::move(bucket),
      .transport = std::move(*transport),
      .config = config,
      .token_provider = std::move(auth.token_provider),
      .jor_acp = auth.jor_mode == static_cast<std::uint8_t>(JorMode::Acp),
      .credentials = std::move(auth.credentials),
      .sleep = {},
      .runtime = settings.runtime.get()};
  auto client = std::make_shared<kiv_sdk::InternalKivClient>(std::move(parts));
  if (exchange) {
    // A name of only whitespace counts as missing, and the check comes before the exchange is
    // attempted.
    if (platform::text::trim_whitespace(config->user_service_name).empty())
      co_return orv_kiv_sdk::fail("user service name is required for JOR-to-AK/SK authentication");
    auto exchanged = co_await client->exchange_credentials();
    if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
    // The keys are installed before the client is returned, so callers in this mode never receive
    // one whose first exchange is still pending.
    client->set_credentials({.kind = kiv_sdk::CredentialSource::Kind::AccessKey,
                             .access_key = std::move(exchanged->access_key),
                             .secret_key = std::move(exchanged->secret_key)});
  }
  co_return client;
}

}  // namespace kivnativeclient_core::uni_client_dravik_kiv
