/*
 * Decides whether a fresh token may be stored and whether a stored one may still be handed out.
 * The plain functions read the clocks and pass them to the _at forms, which do the work and depend
 * only on their arguments. Nothing here locks, so the caller must serialise access to a shared
 * cache.
 */
#include "jor_inner/token_cache.h"

#include <algorithm>

namespace jor_inner {

JorResult<std::string> cache_token(std::string token, CachedJorToken& cache) {
  return cache_token_at(std::move(token), cache, std::chrono::system_clock::now(),
                        std::chrono::steady_clock::now());
}

JorResult<std::string> cache_token_at(std::string token, CachedJorToken& cache, WallTime now,
                                      std::chrono::steady_clock::time_point mono_now) {
  auto expiry = parse_jwt_svid(token);
  if (!expiry) return std::unexpected(std::move(expiry.error()));
  // Both checks come before the first write to the cache, so a refused token changes nothing.
  if (*expiry < now) return std::unexpected(JorError::invalid_jwt_svid());
  using std::chrono::seconds;
  const auto remaining = *expiry - now;
  // With 5 s left the token is due at once, with 100 s left in 90 s, and with 3600 s left in 600
  // s.
  const auto lifetime = std::clamp<std::chrono::system_clock::duration>(
      remaining - seconds(10), std::chrono::system_clock::duration::zero(), seconds(600));
  // The refresh time is kept on the steady clock, so setting the system clock does not move it.
  // Expiry stays on the wall clock, as the token states it.
  cache.refresh_at = mono_now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(lifetime);
  cache.expires_at = *expiry;
  cache.token = token;
  return token;
}

JorResult<std::string> cached_token(const CachedJorToken& cache, JorError error) {
  return cached_token_at(cache, std::move(error), std::chrono::system_clock::now());
}

JorResult<std::string> cached_token_at(const CachedJorToken& cache, JorError error, WallTime now) {
  if (cache.token && now < cache.expires_at) return *cache.token;
  return std::unexpected(std::move(error));
}

}  // namespace jor_inner
