/*
 * Decides for each call whether to answer from a key's held result, refresh it or do a first
 * lookup. The call finds its entry under the map mutex, then works under that entry's own lock:
 * read to serve a fresh answer, write to refresh or create. A client is stored only after its
 * first success and is not replaced later, so a non-null client holds an answer.
 */
#include "dravik_sd/cached_client.h"

#include <cstdlib>

#include "platform/log/log.h"

namespace dravik_sd::cached_client {
namespace {

constexpr std::string_view kTarget = "dravik_sd::cached_client";

SdError cancelled() {
  return SdError(SdError::Message{"lookup cancelled", std::nullopt});
}

}  // namespace

CachedClient::CachedClient(std::optional<std::chrono::milliseconds> timeout,
                           std::shared_ptr<consul::LookupHttpClient> client, consul::NowFn now,
                           consul::EnvReader env)
    : timeout_(timeout),
      client_(std::move(client)),
      now_(std::move(now)),
      env_(std::move(env)) {}

std::shared_ptr<CachedClient> CachedClient::from_env(bool no_proxy) {
  std::optional<std::chrono::milliseconds> timeout;
  if (std::getenv("CONSUL_HTTP_TIMEOUT") == nullptr) timeout = std::chrono::seconds(5);
  auto client = no_proxy ? consul::build_http_client(true) : consul::default_client();
  return std::make_shared<CachedClient>(timeout, std::move(client));
}

std::shared_ptr<CachedClient::Entry> CachedClient::entry_for(const LookupKey& key) {
  std::lock_guard lock(entries_mutex_);
  // A new key gets a null slot, filled under the mutex so that concurrent callers share one entry.
  // The caller uses the entry after the mutex is released.
  auto& slot = entries_[key];
  if (!slot) slot = std::make_shared<Entry>();
  return slot;
}

boost::asio::awaitable<SdResult<std::shared_ptr<const LookupResult>>> CachedClient::lookup(
    LookupKey key) {
  const std::shared_ptr<Entry> entry = entry_for(key);
  std::shared_ptr<const LookupResult> stale;
  {
    auto read = co_await entry->lock.read();
    if (!read) co_return std::unexpected(cancelled());
    if (entry->client) {
      if (entry->client->holds_fresh_answer()) {
        platform::log::trace(kTarget, "hit cache by cache_ttl");
        co_return entry->client->held();
      }
      stale = entry->client->held();
    }
  }
  if (stale) {
    // A caller that can't take the write lock at once waits below and takes what is then held. A
    // failed refresh leaves the expiry in the past, so the next call tries again.
    if (auto write = entry->lock.try_write()) {
      auto refreshed = co_await entry->client->lookup(env_);
      if (refreshed) co_return std::move(*refreshed);
      co_return stale;
    }
    auto read = co_await entry->lock.read();
    if (!read) co_return std::unexpected(cancelled());
    co_return entry->client->held();
  }
  auto write = co_await entry->lock.write();
  if (!write) co_return std::unexpected(cancelled());
  // Another caller may have filled the entry while this one waited for the lock.
  if (entry->client) co_return entry->client->held();
  auto options = consul::LookupOptions::create(key.name, env_);
  options.client = client_;
  if (timeout_) options.timeout = timeout_;
  options.service_suffix = key.service_suffix;
  options.cluster = key.cluster;
  if (key.addr_family) options.addr_family = key.addr_family;
  auto client = std::make_unique<consul::ConsulClient>(consul::lookup_url(std::move(options), now_));
  auto result = co_await client->lookup(env_);
  // The local client is dropped here, so the entry stays empty and the next call starts afresh.
  if (!result) co_return std::unexpected(std::move(result.error()));
  entry->client = std::move(client);
  co_return std::move(*result);
}

}  // namespace dravik_sd::cached_client
