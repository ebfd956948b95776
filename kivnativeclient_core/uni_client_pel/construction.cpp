// Construction of the file-space adapter, the bucket split, and the methods
// that need no request: identity, refusals of whole operations, credentials.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <utility>
#include <variant>

#include "kivnativeclient_core/uni_client_pel.h"
#include "kivnativeclient_core/uni_client_pel/convert.h"
#include "orv_pel_sdk/client/pel_client.h"
#include "platform/async/runtime.h"
#include "platform/time/saturating.h"

namespace kivnativeclient_core {

namespace asio = boost::asio;
namespace sdk = orv_pel_sdk;
using uni_client_pel::error_of;
using uni_client_pel::unsupported_operation;

namespace {

// Builds the file-space adapter and answers the calls that need no request. Control runs from
// make_orvane_pel_backend through orvane_pel_options to create, which checks the runtime, resolves
// the credentials, derives one SDK config and builds a read and a write client from it. Both
// clients start with the same credentials, and refresh_credentials later replaces them in both.
// The values below stand in when no connection options are given, and also one by one for fields
// of 0 or less.
constexpr ConnectionOptions kDefaultConnection{.connect_timeout_ms = 10'000,
                                               .request_timeout_ms = 120'000,
                                               .max_connections = 10'000,
                                               .idle_connection_time_ms = 60'000};

// A setting of 0 or less keeps the default, so that no time-out is zero; one
// past the nanoseconds' range stays the longest time-out.
std::chrono::nanoseconds millis_or(std::int64_t value, std::int64_t fallback) {
  // With a fallback of 10'000, both 0 and -5 give 10 seconds, while 250 gives 250'000'000 ns.
  // Signed 64-bit nanoseconds end at about 9.22e12 ms, so a plain conversion of a larger value
  // would overflow.
  return platform::time::saturating_cast<std::chrono::nanoseconds>(
      std::chrono::milliseconds(value > 0 ? value : fallback));
}

sdk::PelConfig sdk_config_of(const OrvanePelOptions& options) {
  // Without timeouts the whole default set applies. When they are given, each field is still
  // checked on its own below, so a caller may set one and leave the others at 0.
  const ConnectionOptions connection = options.timeouts.value_or(kDefaultConnection);
  sdk::PelConfig config;
  config.region = options.region;
  config.endpoint = options.endpoint.value_or("");
  config.auto_content_type = true;
  config.enable_auth = true;
  config.enable_crc64 = options.enable_crc;
  config.verify_tls = options.enable_verify_ssl;
  // In this config max_connections limits the idle connections kept per host; it is not set as a
  // cap on open ones. The check for a positive value comes before the cast because a negative
  // number would turn into a huge size_t.
  config.pool_max_idle_per_host =
      static_cast<std::size_t>(connection.max_connections > 0 ? connection.max_connections
                                                              : kDefaultConnection.max_connections);
  config.pool_idle_timeout =
      millis_or(connection.idle_connection_time_ms, kDefaultConnection.idle_connection_time_ms);
  config.app_name = "halvex";
  config.app_module = "nativeclient";
  config.app_version = "1.1.21";
  config.request_timeout =
      millis_or(connection.request_timeout_ms, kDefaultConnection.request_timeout_ms);
  config.connect_timeout =
      millis_or(connection.connect_timeout_ms, kDefaultConnection.connect_timeout_ms);
  config.retry_base_delay = std::chrono::milliseconds(100);
  config.retry_max_delay = std::chrono::seconds(30);
  config.max_retries =
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(options.max_retry_count));
  // The two flags have opposite meanings, hence the negation: blocking_file_access = true gives
  // async_file_io = false. When the option is not set, the SDK's own default stays.
  if (options.blocking_file_access) config.async_file_io = !*options.blocking_file_access;
  if (options.user_agent_pair)
    config.add_user_agent_extra(options.user_agent_pair->first, options.user_agent_pair->second);
  return config;
}

// Chooses by the alternative held in options.auth: one kind is refused, OAuth becomes a provider
// built from both tokens and the timings, and an access key becomes static credentials.
KivResult<sdk::credential::Credentials> credentials_of(const OrvanePelOptions& options) {
  if (std::holds_alternative<JorAuth>(options.auth))
    return std::unexpected(KivError::client_error("JOR auth_type is not supported for OrvanePel"));
  if (const auto* oauth = std::get_if<OAuthAuth>(&options.auth)) {
    auto made = sdk::credential::new_oauth_provider(oauth->token, oauth->refresh_token,
                                                    options.oauth_timings);
    if (!made) return std::unexpected(error_of(std::move(made.error())));
    return std::move(*made);
  }
  // std::get throws when the variant holds another alternative, so an auth type added later needs
  // its own branch above this line.
  const auto& keys = std::get<AccessKeyAuth>(options.auth);
  // The auth settings mark a missing security token by an empty string, the SDK by nullopt; the
  // conversion keeps an empty token from being passed on as a real one.
  return sdk::credential::StaticCredentials{
      keys.access_key, keys.secret_key,
      keys.security_token.empty() ? std::nullopt : std::optional<std::string>(keys.security_token)};
}

}  // namespace

// Failures of any step come back as the error of the KivResult, and no adapter exists until both
// SDK clients have been built.
KivResult<std::shared_ptr<OrvanePelClient>> OrvanePelClient::create(OrvanePelOptions options) {
  // Checked first because the raw pointer from options.runtime.get() is handed to both builds
  // below.
  if (!options.runtime)
    return std::unexpected(KivError::client_error("build pel client error: no runtime"));
  auto credentials = credentials_of(options);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  const sdk::PelConfig config = sdk_config_of(options);
  // The SDK clients use the runtime's blocking pool; the adapter keeps the
  // runtime alive for as long as they live.
  auto write_client = sdk::PelClient::build(config, *credentials, options.runtime.get());
  if (!write_client) return std::unexpected(error_of(std::move(write_client.error())));
  // Built from the same config and credentials as the write client, which is why the first build
  // must not move from either of them.
  auto read_client = sdk::PelClient::build(config, *credentials, options.runtime.get());
  if (!read_client) return std::unexpected(error_of(std::move(read_client.error())));
  // The runtime is moved out of options only now, after both get() calls; an earlier move would
  // have left them a null pointer. Passkey is the constructor's first argument, which lets
  // make_shared reach a public constructor while creation stays with code that can make a Passkey.
  return std::make_shared<OrvanePelClient>(Passkey{}, std::move(options.runtime),
                                           std::move(*read_client), std::move(*write_client));
}

OrvanePelClient::OrvanePelClient(Passkey, std::shared_ptr<ClientRuntime> runtime,
                                 std::shared_ptr<SdkClient> read_client,
                                 std::shared_ptr<SdkClient> write_client)
    : runtime_(std::move(runtime)),
      read_client_(std::move(read_client)),
      write_client_(std::move(write_client)) {}

OrvanePelClient::~OrvanePelClient() = default;

// Splits at the first '#', so "inst#space" gives "inst" and "space", and "a#b#c" gives "a" and
// "b#c". An empty string and one without '#' get different messages.
KivResult<PelSpace> OrvanePelClient::split_bucket(std::string_view bucket) {
  if (bucket.empty()) return std::unexpected(KivError::client_error("empty namespace"));
  const auto hash = bucket.find('#');
  if (hash == std::string_view::npos)
    return std::unexpected(KivError::client_error("invalid namespace"));
  // PelSpace is filled by position, so the order of its members matters here. When '#' is the last
  // character, hash + 1 equals the size, which substr accepts and answers with an empty view.
  return PelSpace{std::string(bucket.substr(0, hash)), std::string(bucket.substr(hash + 1))};
}

// The answer is fixed and the name is not looked at, so a result here does not show that the
// bucket exists or is well formed. As no request is made, request_info is empty.
UniTask<UniBucketTypeOutput> OrvanePelClient::get_bucket_type(std::string) {
  co_return UniBucketTypeOutput{.bucket_type = orv_kiv_sdk::BucketType::Hns, .request_info = {}};
}

// Completes as soon as it is awaited and leaves both SDK clients as they are; they are released
// with the adapter.
asio::awaitable<void> OrvanePelClient::shutdown() { co_return; }

UniTask<void> OrvanePelClient::refresh_credentials(std::string access_key, std::string secret_key,
                                                   std::optional<std::string> security_token) {
  const sdk::credential::StaticCredentials keys{std::move(access_key), std::move(secret_key),
                                                std::move(security_token)};
  // Each client was given credentials of its own in create, so both have to be updated. Leaving
  // one out would let reads and writes go on under different keys. The keys are const and passed
  // twice, so neither call may move from them.
  write_client_->set_credentials(keys);
  read_client_->set_credentials(keys);
  co_return KivResult<void>{};
}

// From here to list_multipart_uploads the operations are refused as a whole. Their parameters are
// unnamed because nothing reads them: even a malformed bucket gets the unsupported-operation error
// and not one from split_bucket.
UniTask<UniRequestInfo> OrvanePelClient::create_bucket(std::string, std::string) {
  co_return std::unexpected(unsupported_operation("create_bucket"));
}

UniTask<UniRequestInfo> OrvanePelClient::delete_bucket(std::string) {
  co_return std::unexpected(unsupported_operation("delete_bucket"));
}

UniTask<UniHeadBucketOutput> OrvanePelClient::head_bucket(std::string) {
  co_return std::unexpected(unsupported_operation("head_bucket"));
}

UniTask<UniListBucketsOutput> OrvanePelClient::list_buckets(std::optional<std::string>,
                                                            std::optional<std::string>) {
  co_return std::unexpected(unsupported_operation("list_buckets"));
}

UniTask<UniListVersionsOutput> OrvanePelClient::list_versions(std::string, std::string,
                                                              std::int64_t, std::string,
                                                              std::string, std::string) {
  co_return std::unexpected(unsupported_operation("list_versions"));
}

UniTask<UniRequestInfo> OrvanePelClient::put_object_tags(std::string, std::string, TextMap) {
  co_return std::unexpected(unsupported_operation("put_object_tags"));
}

UniTask<UniGetObjectTagsOutput> OrvanePelClient::get_object_tags(std::string, std::string) {
  co_return std::unexpected(unsupported_operation("get_object_tags"));
}

UniTask<UniRequestInfo> OrvanePelClient::delete_object_tags(std::string, std::string) {
  co_return std::unexpected(unsupported_operation("delete_object_tags"));
}

// As in the other refusals, co_return makes this a coroutine, so the caller sees the error on
// awaiting the task, just as with a failed request.
UniTask<UniRequestInfo> OrvanePelClient::put_symlink(std::string, std::string, std::string,
                                                     std::string, WriteOptions,
                                                     std::optional<ObjectMeta>) {
  co_return std::unexpected(unsupported_operation("put_symlink"));
}

UniTask<UniGetSymlinkOutput> OrvanePelClient::get_symlink(std::string, std::string) {
  co_return std::unexpected(unsupported_operation("get_symlink"));
}

UniTask<UniPreSignedUrlOutput> OrvanePelClient::pre_signed_url(std::string, std::string,
                                                               std::string, std::int64_t, TextMap,
                                                               TextMap, std::string,
                                                               std::optional<bool>, bool) {
  co_return std::unexpected(unsupported_operation("pre_signed_url"));
}

UniTask<UniListMultipartUploadsOutput> OrvanePelClient::list_multipart_uploads(
    std::string, std::string, std::string, std::string, std::int64_t) {
  co_return std::unexpected(unsupported_operation("list_multipart_uploads"));
}

// Maps the backend's general inputs to this adapter's options. blocking_file_access and
// oauth_timings are not set here and keep the defaults of OrvanePelOptions.
OrvanePelOptions orvane_pel_options(const BackendInputs& inputs) {
  const KivClientConfig& config = inputs.config;
  OrvanePelOptions options;
  options.runtime = inputs.runtime;
  options.auth = config.auth;
  // Any other kind of service domain leaves region and endpoint at their defaults; no error is
  // raised at this point.
  if (const auto* domain = std::get_if<EndpointDomain>(&config.service_domain)) {
    options.region = domain->region.value_or("");
    // An empty endpoint counts as not given, so the option stays unset and sdk_config_of fills in
    // its own fallback.
    if (!domain->endpoint.empty()) options.endpoint = domain->endpoint;
  }
  options.max_retry_count = inputs.max_retry_count;
  options.enable_crc = config.enable_crc;
  options.timeouts = config.connection_options;
  options.user_agent_pair = std::pair{config.product_info.token, config.product_info.version};
  options.enable_verify_ssl = config.enable_verify_ssl;
  return options;
}

// Returns the adapter as a UniClient, so callers work with the common interface and need not know
// the concrete type. An error from create is passed on as it is.
KivResult<std::shared_ptr<UniClient>> make_orvane_pel_backend(const BackendInputs& inputs) {
  auto made = OrvanePelClient::create(orvane_pel_options(inputs));
  if (!made) return std::unexpected(std::move(made.error()));
  return std::shared_ptr<UniClient>(std::move(*made));
}

}  // namespace kivnativeclient_core
