// The public-cloud client's DNS cache: the HTTP client's resolver hook, serving
// addresses per host from memory, refilling on expiry, and a background loop
// that re-resolves every cached host and serves the last known addresses when a
// refresh fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orv_kiv_sdk/error.h"
#include "platform/async/channel.h"
#include "platform/async/mutex.h"
#include "platform/async/runtime.h"
#include "platform/async/rw_lock.h"
#include "platform/async/spawn.h"
#include "platform/http/resolver.h"
#include "platform/sync/shared_cell.h"

namespace orv_kiv_sdk::asynchronous::dns {

using WallClock = std::chrono::system_clock;

// Never changed once published; a change publishes a whole new entry.
struct DnsCacheEntry {
  std::string host;
  std::vector<boost::asio::ip::tcp::endpoint> addrs;  // the resolver's order
  WallClock::time_point expire_at;
  WallClock::time_point updated_at;
  // Served after expire_at: a background refresh of the host failed.
  bool serve_stale = false;
};

// One host's place in the map. `refill` serialises the resolver queries of
// this host only, so a miss never holds back the other hosts.
struct DnsSlot {
  platform::sync::SharedCell<const DnsCacheEntry> entry;  // empty until resolved
  platform::async::AsyncMutex refill;
};

struct DnsEntries {
  platform::async::AsyncRwLock lock;
  std::unordered_map<std::string, std::shared_ptr<DnsSlot>> slots;  // under lock
};

// The resolver's IP lookup of a host: every address, or the failure's text.
using HostLookup = std::function<boost::asio::awaitable<
    std::expected<std::vector<boost::asio::ip::address>, std::string>>(std::string)>;

// How the client tells its background tasks to end.
struct StopSignals {
  std::shared_ptr<std::atomic<bool>> closed;
  platform::async::Channel<std::monostate> stop;
};

struct DnsCacheOptions {
  std::int64_t cache_minutes = 15;  // at least 1
  bool async_refresh = true;
  std::uint16_t port = 80;
  HostLookup lookup;                           // empty: the platform resolver
  std::function<WallClock::time_point()> now;  // empty: the system clock
  std::chrono::milliseconds refresh_interval{30'000};
};

class DnsCache final : public platform::http::Resolver {
 public:
  // Starts the refresh loop on `runtime` when async_refresh is set; its handle
  // is taken with take_refresh_task(). Fails for a cache time below 1 minute.
  static KivResult<std::shared_ptr<DnsCache>> create(DnsCacheOptions options,
                                                     platform::async::Runtime& runtime,
                                                     StopSignals signals);

  // Cached addresses shuffled, or a fresh answer in the resolver's order. The
  // errors are "resolve from {} is failed, {}" and "resolve from {} is empty".
  boost::asio::awaitable<KivResult<std::vector<boost::asio::ip::tcp::endpoint>>> lookup(
      std::string host);

  boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>
  resolve(std::string host) override;

  std::optional<platform::async::JoinHandle<void>> take_refresh_task();
  // One refresh pass now, as the refresh loop runs it.
  boost::asio::awaitable<void> refresh_now();

  std::uint16_t port() const { return port_; }
  std::int64_t cache_minutes() const { return cache_minutes_; }
  // The host's current entry, if any (for diagnostics and tests).
  boost::asio::awaitable<std::shared_ptr<const DnsCacheEntry>> entry(std::string host);

  struct Shared {
    DnsEntries entries;
    HostLookup lookup;
    std::function<WallClock::time_point()> now;
    std::int64_t cache_minutes = 15;
    std::uint16_t port = 80;
  };

  struct Key {
   private:
    friend class DnsCache;
    Key() = default;
  };
  DnsCache(Key, std::shared_ptr<Shared> shared);

 private:
  std::shared_ptr<Shared> shared_;
  std::int64_t cache_minutes_;
  std::uint16_t port_;
  std::optional<platform::async::JoinHandle<void>> refresh_task_;
};

// One pass over the hosts cached when it starts: each host resolved more than
// a second ago is resolved again, one at a time.
boost::asio::awaitable<void> refresh_pass(std::shared_ptr<DnsCache::Shared> shared);

// Waits the interval, runs a pass, again, until the closed flag is set or the
// stop channel delivers or closes; the first pass comes after one interval.
boost::asio::awaitable<void> refresh_loop(std::shared_ptr<DnsCache::Shared> shared,
                                          StopSignals signals, std::chrono::milliseconds interval);

}  // namespace orv_kiv_sdk::asynchronous::dns
