// Construction of the internal backend from the core's options, the per-bucket
// SDK client of a set, shutdown and the credential refresh.
#include <boost/asio/awaitable.hpp>

#include <utility>
#include <variant>

#include "kiv_sdk/kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/sdk_setup.h"
#include "platform/log/log.h"

namespace kivnativeclient_core {

namespace asio = boost::asio;
using namespace uni_client_dravik_kiv;

namespace {

constexpr std::string_view kTarget = "kivnativeclient_core::uni_client_dravik_kiv";

// Negative options become 0 before the conversion to unsigned. A direct cast of -1 would give
// 18446744073709551615, a practically endless timeout or retry count.
std::uint64_t non_negative(std::int64_t value) {
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

// Fields not named in the initializer keep the defaults declared in SetSettings, so the four
// connection limits hold their default values unless the options carry timeouts.
SetSettings set_settings_of(const DravikKivOptions& options) {
  SetSettings settings{.server_timeout_secs = options.server_timeout_secs,
                       .endpoint = options.endpoint,
                       .user_agent_product = options.user_agent_product,
                       .runtime = options.runtime,
                       .max_retry_count = options.max_retry_count,
                       .enable_crc = options.enable_crc,
                       .enable_verify_ssl = options.enable_verify_ssl,
                       .env = options.env};
  // A zero given here keeps the SDK's own default when a client is built.
  if (const auto& limits = options.timeouts) {
    // Once timeouts are given, all four limits are replaced together: a connect timeout of 0 or -5
    // turns the default of 10'000 into 0.
    settings.connection_timeout_ms = non_negative(limits->connect_timeout_ms);
    settings.request_timeout_ms = non_negative(limits->request_timeout_ms);
    settings.max_connections = non_negative(limits->max_connections);
    settings.idle_connection_time_ms = non_negative(limits->idle_connection_time_ms);
  }
  return settings;
}

// The authentication template of both sets.
KivResult<SetAuth> auth_of(const AuthMode& auth) {
  // Refused up front, so that the std::get below does not meet this alternative.
  if (std::holds_alternative<OAuthAuth>(auth))
    return orv_kiv_sdk::fail("OAuth auth_type is not supported for DravikKiv");
  if (const auto* jor = std::get_if<JorAuth>(&auth))
    return SetAuth{JorSetting{jor->user_service_name, jor->jor_token, jor->mode}};
  // std::get throws on a different alternative, so a new kind of AuthMode needs its own branch
  // above this line.
  const auto& keys = std::get<AccessKeyAuth>(auth);
  std::optional<std::string> token;
  // Only an exactly empty text becomes "no token" here; a blank one such as "  " goes on to
  // check_credentials unchanged.
  if (!keys.security_token.empty()) token = keys.security_token;
  // The same check guards refresh_credentials, so a key pair refused at construction is refused at
  // a refresh too.
  auto checked = check_credentials(keys.access_key, keys.secret_key, std::move(token));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return SetAuth{std::move(*checked)};
}

}  // namespace

// Checks the authentication first and the runtime second, then makes two empty sets. No SDK client
// is built here: sdk_client does that at the first request for a bucket, so a bad endpoint shows
// up there and not as an error of this call.
KivResult<std::shared_ptr<DravikKivClient>> DravikKivClient::create(DravikKivOptions options) {
  auto auth = auth_of(options.auth);
  if (!auth) return std::unexpected(std::move(auth.error()));
  if (!options.runtime)
    return std::unexpected(KivError::client_error_with_cause(
        "build kiv client error", orv_kiv_sdk::KivErrorCauseKind::DefaultError, "no runtime"));
  const SetSettings settings = set_settings_of(options);
  auto rclient = std::make_unique<ClientSet>(settings, *auth);
  auto wclient = std::make_unique<ClientSet>(settings, *auth);
  // Remembers the mode for refresh_credentials, which refuses to run when the sets were not built
  // from access keys.
  const bool access_keys = std::holds_alternative<DravikKivCredentials>(*auth);
  return std::make_shared<DravikKivClient>(Passkey{}, std::move(rclient), std::move(wclient),
                                           access_keys);
}

DravikKivClient::DravikKivClient(Passkey, std::unique_ptr<ClientSet> rclient,
                                 std::unique_ptr<ClientSet> wclient, bool access_keys)
    : rclient_(std::move(rclient)), wclient_(std::move(wclient)), access_keys_(access_keys) {}

DravikKivClient::~DravikKivClient() = default;

// Returns the stored client of the bucket, or builds one and offers it to the set. The build runs
// without the set's lock, so two first requests may both build; the second insert then returns the
// first one's client and its own is dropped. `set` is a reference held across the suspension and
// must outlive the coroutine, while `bucket` lives in its frame.
asio::awaitable<KivResult<std::shared_ptr<DravikKivClient::SdkClient>>> DravikKivClient::sdk_client(
    ClientSet& set, std::string bucket) {
  if (bucket.empty()) co_return orv_kiv_sdk::fail("bucket is empty");
  auto stored = set.lookup(bucket);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored) co_return std::move(**stored);
  for (;;) {
    // The snapshot has to be taken before the build and afresh in each round. Taken later, it
    // could hide a refresh and let a client with old keys be stored; taken once outside the loop,
    // insert would refuse every round after a refresh.
    AuthSnapshot snapshot = set.auth_snapshot();
    auto built = co_await build_sdk_client(set.settings(), bucket, snapshot);
    if (!built) co_return std::unexpected(std::move(built.error()));
    // The bucket is copied, not moved, because another round may need it.
    auto kept = set.insert(bucket, snapshot, std::move(*built));
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    // None: the credentials changed while the client was built.
    if (*kept) co_return std::move(**kept);
  }
}

// A set that fails to clear is only logged, so the other one is still cleared. The sets themselves
// stay usable, and a later request builds a new client.
asio::awaitable<void> DravikKivClient::shutdown() {
  if (auto cleared = wclient_->clear(); !cleared)
    platform::log::warn(kTarget, "DravikKivClient shutdown wclient failed, {}",
                        cleared.error().format_message());
  if (auto cleared = rclient_->clear(); !cleared)
    platform::log::warn(kTarget, "DravikKivClient shutdown rclient failed, {}",
                        cleared.error().format_message());
  co_return;
}

// The keys are checked before either set is touched, so a refused pair leaves both sets as they
// were.
UniTask<void> DravikKivClient::refresh_credentials(std::string access_key, std::string secret_key,
                                                   std::optional<std::string> security_token) {
  if (!access_keys_) co_return orv_kiv_sdk::fail("cannot refresh credential on JOR state");
  auto checked =
      check_credentials(std::move(access_key), std::move(secret_key), std::move(security_token));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Each set applies a refresh only when no later one was applied there, so
  // overlapping refreshes cannot leave the two sets on different keys.
  const std::uint64_t order = refresh_order_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Say refresh A has order 1 and B has order 2: if B reaches the read set first, A's later call
  // there is ignored. The + 1 keeps even the first order above the 0 a new set starts with.
  if (auto refreshed = wclient_->refresh_credentials(*checked, order); !refreshed)
    co_return std::unexpected(std::move(refreshed.error()));
  // Called with no set lock held, so a test can block one refresh here while another passes
  // through both sets.
  if (pause_between_sets_) pause_between_sets_();
  if (auto refreshed = rclient_->refresh_credentials(*checked, order); !refreshed)
    co_return std::unexpected(std::move(refreshed.error()));
  co_return KivResult<void>{};
}

// Only translates the configuration; create does the checking. `env` is not assigned and keeps the
// default of DravikKivOptions.
DravikKivOptions dravik_kiv_options(const BackendInputs& inputs) {
  const KivClientConfig& config = inputs.config;
  DravikKivOptions options;
  options.runtime = inputs.runtime;
  if (const auto* domain = std::get_if<EndpointDomain>(&config.service_domain)) {
    // A missing region becomes an empty text, but a missing endpoint stays none and is reported
    // when the first client is built.
    options.endpoint = FixedEndpoint{domain->region.value_or(""), domain->endpoint};
  } else {
    const auto& qsn = std::get<QsnDomain>(config.service_domain);
    options.endpoint = Discovery{.qsn = qsn.service_id,
                                 .idc = qsn.idc,
                                 .cluster = qsn.cluster,
                                 .qel_idc = qsn.qel_idc,
                                 .address_family = qsn.address_family,
                                 .use_qel = config.use_qel};
  }
  options.auth = config.auth;
  options.max_retry_count = non_negative(inputs.max_retry_count);
  options.enable_crc = config.enable_crc;
  options.timeouts = config.connection_options;
  options.user_agent_product = std::pair{config.product_info.token, config.product_info.version};
  options.enable_verify_ssl = config.enable_verify_ssl;
  options.server_timeout_secs = config.dravik_kiv_server_timeout_secs;
  return options;
}

KivResult<std::shared_ptr<UniClient>> make_dravik_kiv_backend(const BackendInputs& inputs) {
  auto made = DravikKivClient::create(dravik_kiv_options(inputs));
  if (!made) return std::unexpected(std::move(made.error()));
  return std::shared_ptr<UniClient>(std::move(*made));
}

}  // namespace kivnativeclient_core
