// The keys a public-cloud request is signed with, and where an attempt gets
// them: an override slot consulted first, then the swappable provider.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/error.h"
#include "platform/async/rw_lock.h"
#include "platform/sync/shared_cell.h"

namespace orv_kiv_sdk::asynchronous {

// Immutable once built; an empty access or secret key makes requests anonymous.
struct Credentials {
  std::string access_key;
  std::string secret_key;      // a secret
  std::string security_token;  // a secret
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // `duration_seconds` is a validity hint for providers that mint credentials.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<const Credentials>, std::string>>
  credentials(std::int64_t duration_seconds) = 0;
};

// Answers at once, always with the credentials it was built with.
class StaticCredentialsProvider final : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(Credentials credentials)
      : credentials_(std::make_shared<const Credentials>(std::move(credentials))) {}
  boost::asio::awaitable<std::expected<std::shared_ptr<const Credentials>, std::string>>
  credentials(std::int64_t duration_seconds) override;

 private:
  std::shared_ptr<const Credentials> credentials_;
};

// A refresh swaps the provider whole; attempts holding the old credentials
// keep them until they end.
struct CredentialSources {
  platform::async::AsyncRwLock override_lock;
  std::optional<std::shared_ptr<const Credentials>> override_slot;  // under override_lock
  platform::sync::SharedCell<CredentialsProvider> provider;
};

// Nothing is cached: every call asks the sources again.
boost::asio::awaitable<KivResult<std::shared_ptr<const Credentials>>> load_credentials(
    CredentialSources& sources);

}  // namespace orv_kiv_sdk::asynchronous
