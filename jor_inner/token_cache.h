// The agent source's cache of its last good token: handed out without asking
// the agent until 10 s before expiry (at most 600 s), and as a fallback while
// it has not expired.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "jor_inner/jor.h"

namespace jor_inner {

struct CachedJorToken {
  std::optional<std::string> token;  // a secret
  WallTime expires_at{};
  std::chrono::steady_clock::time_point refresh_at{};
};

// Checks a token fresh from the agent and stores it; an expired or malformed
// token leaves the cache as it was.
JorResult<std::string> cache_token(std::string token, CachedJorToken& cache);
JorResult<std::string> cache_token_at(std::string token, CachedJorToken& cache, WallTime now,
                                      std::chrono::steady_clock::time_point mono_now);

// The cached token while it has not expired, else `error`.
JorResult<std::string> cached_token(const CachedJorToken& cache, JorError error);
JorResult<std::string> cached_token_at(const CachedJorToken& cache, JorError error, WallTime now);

}  // namespace jor_inner
