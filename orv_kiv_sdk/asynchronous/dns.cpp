/*
 * Resolves hosts through a map of per-host slots, each holding an immutable entry that is replaced
 * whole. A lookup first tries the entry under the map's read lock, then takes the slot's refill
 * lock and queries the resolver. The refresh loop runs passes over the same slots, renewing
 * entries or marking them stale. Lookups and passes work on a shared state block rather than on
 * the cache object, so they can outlast it.
 */
#include "orv_kiv_sdk/asynchronous/dns.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "orv_kiv_sdk/client_config.h"
#include "orv_kiv_sdk/common/logging.h"
#include "platform/async/time.h"
#include "platform/log/log.h"

namespace orv_kiv_sdk::asynchronous::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

namespace {

// One generator per thread, seeded on first use, so shuffling and jitter need no lock.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// The expiry instant itself still counts as fresh. A stale mark lifts the time limit, but an entry
// without addresses is refused either way.
bool usable(const DnsCacheEntry* entry, WallClock::time_point now) {
  return entry != nullptr && !entry->addrs.empty() &&
         (now <= entry->expire_at || entry->serve_stale);
}

// Shuffles a copy because the published entry is const and shared with other readers; the varied
// order spreads callers over the addresses.
Endpoints shuffled(const Endpoints& addrs) {
  Endpoints copy = addrs;
  std::shuffle(copy.begin(), copy.end(), thread_rng());
  return copy;
}

Endpoints with_port(const std::vector<asio::ip::address>& addresses, std::uint16_t port) {
  Endpoints out;
  out.reserve(std::max<std::size_t>(addresses.size(), 10));
  for (const auto& address : addresses) {
    if (address.is_v6()) {
      // Flow information and scope are always 0.
      out.emplace_back(asio::ip::address_v6(address.to_v6().to_bytes()), port);
    } else {
      out.emplace_back(address, port);
    }
  }
  return out;
}

// A fresh entry: expires cache_minutes plus 0 to 4 whole minutes from now, so
// hosts resolved together do not all expire together.
std::shared_ptr<const DnsCacheEntry> fresh_entry(const DnsCache::Shared& shared,
                                                 const std::string& host, Endpoints addrs) {
  // Both bounds are included: with cache_minutes at 15, an entry lives 15, 16, 17, 18 or 19
  // minutes.
  std::uniform_int_distribution<std::int64_t> jitter(0, 4);
  // One clock reading serves both times, so expire_at minus updated_at is an exact number of
  // minutes.
  const auto now = shared.now();
  const auto minutes = std::chrono::minutes(shared.cache_minutes + jitter(thread_rng()));
  return std::make_shared<const DnsCacheEntry>(DnsCacheEntry{.host = host,
                                                             .addrs = std::move(addrs),
                                                             .expire_at = now + minutes,
                                                             .updated_at = now,
                                                             .serve_stale = false});
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> system_lookup(
    std::string host) {
  auto answer = co_await platform::http::resolve_host(std::move(host));
  if (!answer) co_return std::unexpected(answer.error().to_string());
  co_return std::move(*answer);
}

// Reported when a lock wait ends without a guard; it follows the wording of a failed resolution.
KivError cancelled_error(const std::string& host) {
  return KivError::client_error_from_string(
      fmt::format("resolve from {} is failed, {}", host, "cancelled"));
}

}  // namespace

DnsCache::DnsCache(Key, std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)), cache_minutes_(shared_->cache_minutes), port_(shared_->port) {}

KivResult<std::shared_ptr<DnsCache>> DnsCache::create(DnsCacheOptions options,
                                                      platform::async::Runtime& runtime,
                                                      StopSignals signals) {
  if (options.cache_minutes < 1)
    return std::unexpected(KivError::client_error("dns cache time must be at least 1 minute"));
  auto shared = std::make_shared<Shared>();
  shared->lookup = options.lookup ? std::move(options.lookup) : HostLookup(&system_lookup);
  shared->now = options.now ? std::move(options.now) : [] { return WallClock::now(); };
  // Longer cache times are lowered to the maximum without an error, whereas values below 1 were
  // refused above.
  shared->cache_minutes = std::min(options.cache_minutes, config::kMaxDnsCacheMinutes);
  shared->port = options.port;
  auto cache = std::make_shared<DnsCache>(Key{}, shared);
  // The loop dereferences the closed flag, so without one no loop is started, even with
  // async_refresh set.
  if (options.async_refresh && signals.closed) {
    // The cache already holds its own share of the state, so this one can be moved into the loop,
    // which therefore does not keep the cache object alive.
    cache->refresh_task_ = runtime.spawn(
        refresh_loop(std::move(shared), std::move(signals), options.refresh_interval));
  }
  return cache;
}

std::optional<platform::async::JoinHandle<void>> DnsCache::take_refresh_task() {
  auto task = std::move(refresh_task_);
  // A moved-from optional still counts as engaged; the reset makes a second call return nothing.
  refresh_task_.reset();
  return task;
}

asio::awaitable<void> DnsCache::refresh_now() { return refresh_pass(shared_); }

// Null covers three cases: no lock guard, an unknown host, and a slot whose first resolution has
// not succeeded yet.
asio::awaitable<std::shared_ptr<const DnsCacheEntry>> DnsCache::entry(std::string host) {
  auto guard = co_await shared_->entries.lock.read();
  if (!guard) co_return nullptr;
  auto found = shared_->entries.slots.find(host);
  if (found == shared_->entries.slots.end()) co_return nullptr;
  co_return found->second->entry.load();
}

asio::awaitable<KivResult<Endpoints>> DnsCache::lookup(std::string host) {
  // Hold the shared state, not `this`: the HTTP client may outlive a pending call.
  const std::shared_ptr<Shared> shared = shared_;
  std::shared_ptr<DnsSlot> slot;
  {
    // The read guard must be gone before the write lock is requested below, or this call would
    // wait on itself.
    auto read = co_await shared->entries.lock.read();
    if (!read) co_return std::unexpected(cancelled_error(host));
    auto found = shared->entries.slots.find(host);
    if (found != shared->entries.slots.end()) {
      slot = found->second;
      auto current = slot->entry.load();
      if (usable(current.get(), shared->now())) co_return shuffled(current->addrs);
    }
  }
  if (!slot) {
    // The write lock only inserts the host's slot; the query runs under the
    // slot's own lock, so other hosts' resolutions go on meanwhile.
    auto write = co_await shared->entries.lock.write();
    if (!write) co_return std::unexpected(cancelled_error(host));
    // Another miss may have inserted the slot between the two locks. Reusing it matters, since
    // both callers must meet at the same refill lock.
    auto& place = shared->entries.slots[host];
    if (!place) place = std::make_shared<DnsSlot>();
    slot = place;
  }
  // Held until this call returns, so it covers both the query and the store. With two simultaneous
  // misses, the first queries and stores while the second waits here, then finds the entry and
  // sends no query.
  auto refill = co_await slot->refill.lock();
  if (!refill) co_return std::unexpected(cancelled_error(host));
  // Another resolution of this host may have stored it meanwhile.
  auto current = slot->entry.load();
  if (usable(current.get(), shared->now())) co_return shuffled(current->addrs);

  auto answer = co_await shared->lookup(host);
  // Failures and empty answers return before the store, so nothing negative is cached, an older
  // entry stays in place and the next call queries again.
  if (!answer) {
    co_return std::unexpected(KivError::client_error_from_string(
        fmt::format("resolve from {} is failed, {}", host, answer.error())));
  }
  Endpoints addrs = with_port(*answer, shared->port);
  if (addrs.empty()) {
    co_return std::unexpected(
        KivError::client_error_from_string(fmt::format("resolve from {} is empty", host)));
  }
  // Stores a copy, because the same list is returned to the caller below.
  slot->entry.store(fresh_entry(*shared, host, addrs));
  co_return addrs;
}

asio::awaitable<std::expected<Endpoints, std::string>> DnsCache::resolve(std::string host) {
  auto result = co_await lookup(std::move(host));
  // The resolver interface carries only text. Every error from lookup is built as a client error,
  // so client() has a message to give.
  if (!result) co_return std::unexpected(result.error().client()->message);
  co_return std::move(*result);
}

asio::awaitable<void> refresh_pass(std::shared_ptr<DnsCache::Shared> shared) {
  std::vector<std::shared_ptr<DnsSlot>> slots;
  {
    auto read = co_await shared->entries.lock.read();
    if (!read) co_return;
    slots.reserve(shared->entries.slots.size());
    // Copying the slot pointers lets the map lock go before the slow queries, and keeps each slot
    // alive meanwhile.
    for (const auto& [host, slot] : shared->entries.slots) slots.push_back(slot);
  }
  for (const auto& slot : slots) {
    auto current = slot->entry.load();
    if (!current) continue;  // its first resolution is still running
    const auto age =
        std::chrono::duration_cast<std::chrono::milliseconds>(shared->now() - current->updated_at);
    // The age is truncated to whole milliseconds: 1000 is skipped and 1001 is resolved again,
    // which spares hosts a lookup has just filled.
    if (age.count() <= 1000) continue;
    auto answer = co_await shared->lookup(current->host);
    Endpoints addrs;
    if (!answer) {
      platform::log::warn(common::log_target(), "async resolve from {} is failed, {}",
                          current->host, answer.error());
    } else {
      addrs = with_port(*answer, shared->port);
      if (addrs.empty())
        platform::log::warn(common::log_target(), "async resolve from {} is empty", current->host);
    }
    if (addrs.empty()) {
      // Only the mark changes. Because updated_at keeps its old value, the host stays due and the
      // next pass tries it again.
      auto stale = std::make_shared<DnsCacheEntry>(*current);
      stale->serve_stale = true;
      slot->entry.store(std::move(stale));
    } else {
      slot->entry.store(fresh_entry(*shared, current->host, std::move(addrs)));
    }
  }
}

asio::awaitable<void> refresh_loop(std::shared_ptr<DnsCache::Shared> shared, StopSignals signals,
                                   std::chrono::milliseconds interval) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    const bool closed = signals.closed->load();
    if (closed) co_return;
    // Whichever wait finishes first cancels the other. Index 1 is the stop channel, and the loop
    // ends whether it delivered a message or was closed.
    auto woken = co_await (platform::async::sleep(interval) || signals.stop.recv());
    if (woken.index() == 1) co_return;
    // Stop signals are not watched during a pass; they take effect once it has finished.
    co_await refresh_pass(shared);
  }
}

}  // namespace orv_kiv_sdk::asynchronous::dns
