// The credential setting of a file-space SDK client: none, an access key
// pair for request signatures, or an OAuth provider whose bearer token a
// background worker refreshes before it expires.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "orv_pel_sdk/error.h"
#include "platform/async/notify.h"
#include "platform/async/spawn.h"
#include "platform/http/client.h"
#include "platform/http/headers.h"

namespace orv_pel_sdk::credential {

using MonotonicClock = std::chrono::steady_clock;

struct TokenState {
  std::optional<std::uint64_t> expires_in;
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> token_type;
  std::optional<MonotonicClock::time_point> expires_at;
};

// The worker's pacing; the defaults are the service's, tests shorten them.
struct OAuthTimings {
  std::chrono::nanoseconds refresh_margin = std::chrono::seconds(120);
  std::chrono::nanoseconds retry_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds unknown_expiry_delay = std::chrono::seconds(5);
  std::chrono::nanoseconds min_delay = std::chrono::seconds(1);
};

inline constexpr std::size_t kTokenBodyLimit = 1048576;

// {"grant_type":"refresh_token","refresh_token":...}
std::string token_request_body(std::string_view refresh_token);

// The expiry instant of a token read at `now`; saturates at the clock's end.
MonotonicClock::time_point expiry_after(MonotonicClock::time_point now, std::uint64_t expires_in);

// How long the worker sleeps before its next refresh of `state`.
std::chrono::nanoseconds refresh_delay(const TokenState& state, const OAuthTimings& timings,
                                       MonotonicClock::time_point now);

class OAuthState;

// Shared by every copy of one OAuth credential value. Releasing the last
// copy stops the refresh worker (which itself holds no copy).
class OAuthProvider {
 public:
  OAuthProvider(std::string access_token, std::string refresh_token, OAuthTimings timings);
  ~OAuthProvider();
  OAuthProvider(const OAuthProvider&) = delete;
  OAuthProvider& operator=(const OAuthProvider&) = delete;

  // Starts the refresh worker on the calling runtime worker's shard, once.
  PelResult<void> ensure_refresh_worker(std::shared_ptr<platform::http::Client> http,
                                        std::string endpoint);
  TokenState snapshot() const;
  // Fetches a new token with the current refresh token and swaps it in.
  boost::asio::awaitable<PelResult<void>> refresh(std::shared_ptr<platform::http::Client> http,
                                                  std::string endpoint);
  // Puts "authorization: <type> <token>" on the headers, replacing any.
  PelResult<void> apply_auth_header(platform::http::Headers& headers) const;
  bool worker_started() const;

 private:
  std::shared_ptr<OAuthState> state_;
};

struct StaticCredentials {
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> security_token;
};

struct OAuthCredentials {
  std::shared_ptr<OAuthProvider> provider;
};

using Credentials = std::variant<std::monostate, StaticCredentials, OAuthCredentials>;

// Fails with "oauth: refresh_token must not be empty"; the access token may be.
PelResult<Credentials> new_oauth_provider(std::string access_token, std::string refresh_token,
                                          OAuthTimings timings = {});

}  // namespace orv_pel_sdk::credential
