// How the file-space emulator checks who is calling: request signatures made
// with an access key pair (with a settable clock skew), and bearer tokens
// issued by its token endpoint, with expiry, revocation and refresh-token
// rotation.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace pel_emulator {

struct SignedRequest {
  std::string_view method;
  std::string_view raw_target;  // path and query as received
  const platform::http::Headers* headers = nullptr;
};

// Empty when the "authorization" signature matches; otherwise why not.
std::string verify_signature(const SignedRequest& request, std::string_view access_key,
                             std::string_view secret_key, std::string_view region,
                             std::chrono::seconds allowed_skew, std::chrono::seconds clock_offset);

struct IssuedToken {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
};

class TokenBook {
 public:
  using Clock = std::chrono::steady_clock;

  // A pair the service starts with (the client's configured tokens).
  void seed(std::string access_token, std::string refresh_token, std::uint64_t expires_in);
  // Trades a live refresh token for a new pair; the old refresh token dies.
  std::optional<IssuedToken> refresh(std::string_view refresh_token);
  void revoke(std::string_view access_token);
  // "" when valid, "expired" or "unknown" otherwise.
  std::string check(std::string_view access_token) const;
  void set_lifetime(std::uint64_t seconds);
  std::uint64_t token_calls() const;
  void count_call();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> access_;
  std::set<std::string, std::less<>> refresh_;
  std::uint64_t lifetime_ = 3600;
  std::uint64_t next_ = 1;
  std::uint64_t calls_ = 0;
};

}  // namespace pel_emulator
