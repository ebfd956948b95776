// A time-limited cache in front of the consul-style lookup: one lookup client
// per key, its answer served for 15 seconds, then refreshed with a conditional
// request; a failed refresh hands out the stale answer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "dravik_sd/consul/lookup.h"
#include "platform/async/rw_lock.h"

namespace dravik_sd::cached_client {

using consul::AddressFamily;
using consul::LookupResult;
using consul::SdError;
using consul::SdResult;

struct LookupKey {
  std::string name;
  std::optional<std::string> service_suffix;
  std::optional<std::string> cluster;
  std::optional<AddressFamily> addr_family;

  auto operator<=>(const LookupKey&) const = default;
};

class CachedClient {
 public:
  // `timeout` is given to every new lookup; `now` reads the monotonic clock.
  CachedClient(std::optional<std::chrono::milliseconds> timeout,
               std::shared_ptr<consul::LookupHttpClient> client, consul::NowFn now = {},
               consul::EnvReader env = consul::read_env);

  // 5 s per request unless "CONSUL_HTTP_TIMEOUT" is present at all; with
  // `no_proxy` a client of its own, else the shared default lookup client.
  static std::shared_ptr<CachedClient> from_env(bool no_proxy);

  // Each key has its own lock, so a slow first lookup or refresh of one key
  // never holds up callers of another.
  boost::asio::awaitable<SdResult<std::shared_ptr<const LookupResult>>> lookup(
      LookupKey key);

  std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }

 private:
  struct Entry {
    platform::async::AsyncRwLock lock;
    std::unique_ptr<consul::ConsulClient> client;  // under `lock`; set after a first success
  };
  std::shared_ptr<Entry> entry_for(const LookupKey& key);

  std::optional<std::chrono::milliseconds> timeout_;
  std::shared_ptr<consul::LookupHttpClient> client_;
  consul::NowFn now_;
  consul::EnvReader env_;
  std::mutex entries_mutex_;
  std::map<LookupKey, std::shared_ptr<Entry>> entries_;  // under entries_mutex_
};

}  // namespace dravik_sd::cached_client
