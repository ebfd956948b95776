/*
 * Finds the credentials for one request. The override slot wins when it is set; otherwise the
 * current provider is asked, and its error text becomes the cause of a client error.
 */
#include "orv_kiv_sdk/asynchronous/credential.h"

namespace orv_kiv_sdk::asynchronous {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::shared_ptr<const Credentials>, std::string>>
StaticCredentialsProvider::credentials(std::int64_t /*duration_seconds*/) {
  co_return credentials_;
}

asio::awaitable<KivResult<std::shared_ptr<const Credentials>>> load_credentials(
    CredentialSources& sources) {
  {
    // The guard ends with this block, so the lock is not held while the provider is awaited below.
    auto guard = co_await sources.override_lock.read();
    if (!guard) co_return std::unexpected(KivError::client_error("load credentials error"));
    if (sources.override_slot) co_return *sources.override_slot;
  }
  // This local share keeps the provider alive across the co_await, even if a refresh swaps the
  // cell meanwhile.
  std::shared_ptr<CredentialsProvider> provider = sources.provider.load();
  if (!provider) {
    co_return std::unexpected(KivError::client_error_with_cause(
        "load credentials error", KivErrorCauseKind::DefaultError, "no credentials provider"));
  }
  // Asks for 36000 seconds, which is ten hours.
  auto loaded = co_await provider->credentials(36000);
  if (!loaded) {
    co_return std::unexpected(KivError::client_error_with_cause(
        "load credentials error", KivErrorCauseKind::DefaultError, std::move(loaded.error())));
  }
  co_return std::move(*loaded);
}

}  // namespace orv_kiv_sdk::asynchronous
