/*
 * Keeps a weighted set of service addresses, hands one out per attempt and takes failing ones out
 * of use. select_address() refreshes the set when it is due, picks an address and counts the
 * attempt; the outcome returns through AttemptRecord to AddressPool. rebuild() turns those counts
 * into scores that decide which addresses serve next. refresh_mutex_ guards blocked_ and
 * last_refresh_, and removed_mutex_ guards removed_. Where locks nest, the order is
 * refresh_mutex_, then removed_mutex_, then the pool's own.
 */
#include "kiv_sdk/address/manager.h"

#include <algorithm>
#include <limits>

#include "kiv_sdk/common.h"
#include "platform/http/resolver.h"
#include "platform/log/log.h"

namespace kiv_sdk::address {
namespace {

constexpr std::string_view kTarget = "kiv_sdk::address::manager";

std::vector<AddressItem> items_of(
    const std::vector<std::shared_ptr<const dravik_sd::consul::Endpoint>>& endpoints) {
  std::vector<AddressItem> items;
  items.reserve(endpoints.size());
  for (const auto& e : endpoints) items.push_back(AddressItem{e->addr, e, e->weight});
  return items;
}

// Configuration marks an unset field by an empty string, while the sources and discover_service
// take an optional.
std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

KivResult<AddressSource> make_address_source(
    bool use_qel, const config::ClientConfig& config, const std::string& bucket,
    std::shared_ptr<dravik_sd::cached_client::CachedClient> discovery) {
  if (use_qel) {
    auto client =
        qel::QelClient::create({.bucket = bucket,
                                .default_qsn = config.service_identifier,
                                .idc = config.idc,
                                .qel_idc = config.qel_idc.empty() ? config.idc : config.qel_idc,
                                .default_cluster = config.cluster,
                                .remote_qsn = config.remote_qsn,
                                .url_template = std::nullopt,
                                .address_family = config.address_family});
    if (!client) return std::unexpected(std::move(client.error()));
    (*client)->set_discovery_client(std::move(discovery));
    return QelSource{std::move(*client)};
  }
  std::string name = config.service_identifier;
  // A service "orders" with idc "dc1" becomes "orders.service.dc1"; without an idc the name stays
  // "orders".
  if (!config.idc.empty()) name += ".service." + config.idc;
  return ConsulSource{std::move(name), non_empty(config.idc), non_empty(config.cluster),
                      non_empty(config.address_family)};
}

// Replaces all statistics instead of merging them. rebuild() does not call this, so the counts
// survive a refresh.
void AddressPool::insert_addresses(const std::vector<SocketAddress>& addresses) {
  std::unique_lock lock(mutex_);
  stats_.clear();
  for (const auto& a : addresses) stats_[a] = AddressStats{};
}

// Gives the share of ended attempts that succeeded, in whole percent. With 10 attempts, 2 of them
// in flight, and 6 successes the score is 6 of 8, or 75. An unknown address, or one with no ended
// attempt, scores 100 so that it gets a chance to serve.
std::uint32_t AddressPool::score(const SocketAddress& addr) const {
  std::shared_lock lock(mutex_);
  const auto it = stats_.find(addr);
  if (it == stats_.end()) return 100;
  // Attempts still running are not judged: an address that has just come into
  // service under load would otherwise score 0 on requests that have not had
  // the time to answer.
  const std::uint64_t ended = it->second.attempts - it->second.in_flight;
  // The subtraction cannot wrap: record_attempt() raises both counters together and end_attempt()
  // lowers only in_flight.
  if (ended == 0) return 100;
  const double percent =
      static_cast<double>(it->second.successes) / static_cast<double>(ended) * 100.0;
  // Successes recorded without an attempt can push the ratio above 100. The clamp keeps the value
  // in range, since converting a double that does not fit would be undefined.
  return static_cast<std::uint32_t>(
      std::clamp(percent, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

void AddressPool::record_attempt(const SocketAddress& addr) {
  std::unique_lock lock(mutex_);
  // Creates the entry when discovery has brought in an address that the pool has not seen yet.
  auto& s = stats_[addr];
  ++s.attempts;
  ++s.in_flight;
}

void AddressPool::record_success(const SocketAddress& addr) {
  std::unique_lock lock(mutex_);
  auto& s = stats_[addr];
  ++s.successes;
  s.consecutive_failures = 0;
  end_attempt(s);
}

std::uint32_t AddressPool::record_failure(const SocketAddress& addr) {
  std::unique_lock lock(mutex_);
  auto& s = stats_[addr];
  ++s.failures;
  // Stops at the maximum, because wrapping to zero would put a failing address back below the
  // removal threshold.
  if (s.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++s.consecutive_failures;
  end_attempt(s);
  // Read under the same lock as the increment, so the caller judges the count that its own failure
  // produced.
  return s.consecutive_failures;
}

// Frees the in-flight slot without touching successes, failures or the failure streak. The attempt
// still counts as ended: 3 successes and 1 abandoned attempt score 75.
void AddressPool::record_abandoned(const SocketAddress& addr) {
  std::unique_lock lock(mutex_);
  if (auto it = stats_.find(addr); it != stats_.end()) end_attempt(it->second);
}

void AddressPool::end_attempt(AddressStats& s) {
  // An outcome without a recorded attempt (possible only when called directly)
  // has nothing in flight to end.
  if (s.in_flight > 0) --s.in_flight;
}

void AddressPool::reset_consecutive_failures(const SocketAddress& addr) {
  std::unique_lock lock(mutex_);
  if (auto it = stats_.find(addr); it != stats_.end()) it->second.consecutive_failures = 0;
}

std::optional<AddressStats> AddressPool::stats(const SocketAddress& addr) const {
  std::shared_lock lock(mutex_);
  const auto it = stats_.find(addr);
  if (it == stats_.end()) return std::nullopt;
  return it->second;
}

// The parameters are taken by value so that they live in the coroutine frame and stay valid across
// each co_await.
boost::asio::awaitable<KivResult<std::vector<AddressItem>>> AddressManager::refresh(
    AddressSource source, std::shared_ptr<dravik_sd::cached_client::CachedClient> discovery) {
  if (const auto* s = std::get_if<StaticSource>(&source)) {
    std::vector<AddressItem> items;
    for (const auto& a : s->addresses) items.push_back(AddressItem{a, nullptr, kDefaultWeight});
    co_return items;
  }
  if (const auto* c = std::get_if<ConsulSource>(&source)) {
    auto endpoints = co_await common::discover_service(
        discovery, c->service_name, c->service_suffix.value_or(""), c->cluster, c->address_family);
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    co_return items_of(*endpoints);
  }
  const auto& qel_client = std::get<QelSource>(source).client;
  // Each refresh asks for the next entry and discovers only that one, so the resulting set comes
  // from a single entry. An entry without a name of its own uses the client's default.
  const qel::QsnEntry entry = co_await qel_client->next_entry();
  std::string name = entry.qsn.empty() ? qel_client->default_qsn() : entry.qsn;
  auto endpoints = co_await common::discover_service(discovery, std::move(name), entry.idc,
                                                     non_empty(entry.cluster),
                                                     non_empty(qel_client->address_family()));
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  co_return items_of(*endpoints);
}

boost::asio::awaitable<KivResult<std::shared_ptr<AddressManager>>> AddressManager::create(
    AddressSource source, bool rendezvous,
    std::shared_ptr<dravik_sd::cached_client::CachedClient> discovery, NowFn now) {
  // Discovery runs before the manager is built, so the caller gets either a manager with at least
  // one address or an error. refresh() receives copies here because both values are moved into the
  // manager afterwards.
  auto first = co_await refresh(source, discovery);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (first->empty()) co_return orv_kiv_sdk::fail("No addresses available");
  co_return std::make_shared<AddressManager>(std::move(source), rendezvous, std::move(discovery),
                                             std::move(now), std::move(*first));
}

// last_refresh_ is initialised by calling now_, so the class must declare now_ first; members are
// initialised in declaration order, not in the order of this list.
AddressManager::AddressManager(AddressSource source, bool rendezvous,
                               std::shared_ptr<dravik_sd::cached_client::CachedClient> discovery,
                               NowFn now, std::vector<AddressItem> first)
    : source_(std::move(source)),
      rendezvous_(rendezvous),
      discovery_(std::move(discovery)),
      now_(now ? std::move(now) : NowFn([] { return Clock::now(); })),
      selector_(std::make_unique<AddressSelector>(kMinAddresses)),
      pool_(std::make_unique<AddressPool>()),
      last_refresh_(now_()) {
  // The addresses are copied out before the items are moved into the selector.
  std::vector<SocketAddress> addresses;
  for (const auto& item : first) addresses.push_back(item.addr);
  selector_->set_addresses(std::move(first));
  pool_->insert_addresses(addresses);
}

bool AddressManager::needs_refresh() const {
  std::lock_guard lock(refresh_mutex_);
  if (now_() - last_refresh_ > kRefreshInterval) return true;
  return selector_->is_empty();
}

// Expired blocks are erased only by rebuild(), so an address can be reported as blocked after
// kBlockTtl until the next successful refresh.
bool AddressManager::is_blocked(const SocketAddress& addr) const {
  std::lock_guard lock(refresh_mutex_);
  return blocked_.contains(addr);
}

// Sorts freshly discovered addresses into serving, held back and blocked. Addresses still blocked
// are skipped, those scoring at least kScoreThreshold serve, and weaker ones fill up only until
// half of the discovered number serves. The rest are blocked from now on.
void AddressManager::rebuild(const std::vector<AddressItem>& refreshed) {
  std::vector<AddressItem> healthy;
  std::vector<AddressItem> back_in_service;
  {
    std::lock_guard lock(refresh_mutex_);
    const auto now = now_();
    std::erase_if(blocked_, [&](const auto& entry) { return now - entry.second >= kBlockTtl; });
    std::set<SocketAddress, AddressLess> removed;
    {
      // Works on a snapshot, so that removed_mutex_ is not held during the whole loop.
      std::shared_lock removed_lock(removed_mutex_);
      removed = removed_;
    }
    const std::size_t quarter = refreshed.size() / 4;
    std::vector<std::pair<AddressItem, std::uint32_t>> degraded;
    for (const auto& item : refreshed) {
      if (blocked_.contains(item.addr)) continue;
      const bool was_removed = removed.contains(item.addr);
      // An address removed for failures is held back until a quarter of the discovered number is
      // already serving. With 8 discovered, two others must come first; with fewer than 4 the
      // quarter is 0 and it is considered at once.
      if (was_removed && healthy.size() < quarter) continue;
      const std::uint32_t score = pool_->score(item.addr);
      // The delivered weight (discovered or the static 100) is the base, kept
      // across rebuilds; the success rate scales it, in 64 bits so that
      // nothing wraps. Health is judged on the success rate alone.
      const std::uint64_t scaled = static_cast<std::uint64_t>(item.weight) * score / 100;
      // The copy leaves the delivered weight in `item` alone. A weight of 250 with a score of 50
      // becomes 125.
      AddressItem scored = item;
      scored.weight = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(scaled, std::numeric_limits<std::uint32_t>::max()));
      if (score >= kScoreThreshold) {
        if (was_removed) back_in_service.push_back(scored);
        healthy.push_back(std::move(scored));
      } else {
        degraded.emplace_back(std::move(scored), score);
      }
    }
    const std::size_t n = refreshed.size();
    // With 5 discovered, degraded addresses are added until 3 serve, since 2 * 2 is still below 5.
    if (healthy.size() * 2 < n) {
      // Ordered by scaled weight, not by score, so a large delivered weight can outrank a better
      // success rate. The stable sort keeps discovery order among equals.
      std::ranges::stable_sort(
          degraded, [](const auto& a, const auto& b) { return a.first.weight > b.first.weight; });
      auto it = degraded.begin();
      while (healthy.size() * 2 < n && it != degraded.end()) {
        if (removed.contains(it->first.addr)) back_in_service.push_back(it->first);
        healthy.push_back(std::move(it->first));
        // Taken items leave the list, so the loop below blocks only those that were not needed.
        it = degraded.erase(it);
      }
    }
    for (const auto& [item, score] : degraded) blocked_[item.addr] = now;
  }
  // An address that comes back into service starts its failure count afresh.
  if (!back_in_service.empty()) {
    // This is done before the selector gets the new set. Otherwise the first failure after the
    // return would add to the old streak and could remove the address again at once.
    std::unique_lock removed_lock(removed_mutex_);
    for (const auto& item : back_in_service) {
      removed_.erase(item.addr);
      pool_->reset_consecutive_failures(item.addr);
    }
  }
  selector_->set_addresses(std::move(healthy));
  // The time is set only after a rebuild, so a failed refresh leaves it unchanged and a later
  // selection tries again.
  std::lock_guard lock(refresh_mutex_);
  last_refresh_ = now_();
}

boost::asio::awaitable<std::optional<SocketAddress>> AddressManager::select_address(
    std::optional<std::string> bucket, std::string key) {
  if (needs_refresh()) {
    bool due = false;
    {
      std::lock_guard lock(refresh_mutex_);
      // Another caller may have finished a rebuild since needs_refresh() released the lock, so the
      // condition is tested again. The lock is then dropped, because it must not be held across
      // the co_await below.
      due = now_() - last_refresh_ >= kRefreshInterval || selector_->is_empty();
    }
    if (due) {
      auto items = co_await refresh(source_, discovery_);
      // An empty result is treated as an error so that it never reaches rebuild(), which would
      // replace the serving set with nothing. After a failed refresh, selection goes on with the
      // addresses already held.
      if (items && items->empty()) {
        items = std::unexpected(KivError::client_error("No addresses available after refresh"));
      }
      if (!items) {
        platform::log::warn(kTarget, "Failed to refresh addresses: {}",
                            items.error().format_message());
      } else {
        rebuild(*items);
      }
    }
  }
  // Rendezvous selection needs the option, a bucket and a non-empty key; if one is lacking, the
  // pick is random.
  const auto chosen = rendezvous_ && bucket && !key.empty()
                          ? selector_->pick_rendezvous(*bucket, key)
                          : selector_->pick_random();
  if (!chosen) co_return std::nullopt;
  // Raises the in-flight count, so each address returned needs exactly one recorded outcome:
  // success, failure or abandonment.
  pool_->record_attempt(chosen->addr);
  co_return chosen->addr;
}

void AddressManager::record_success(const SocketAddress& addr) { pool_->record_success(addr); }

void AddressManager::record_abandoned(const SocketAddress& addr) { pool_->record_abandoned(addr); }

void AddressManager::record_failure(const SocketAddress& addr) {
  const std::uint32_t count = pool_->record_failure(addr);
  if (count < kFailureThreshold) return;
  platform::log::debug(kTarget, "Address {} failed {} times, removing from pool",
                       platform::http::endpoint_text(addr), count);
  // Only an address that the selector reports as removed goes into removed_, from where rebuild()
  // may later readmit it.
  if (selector_->remove(addr)) {
    std::unique_lock lock(removed_mutex_);
    removed_.insert(addr);
  }
}

// Ties one selected address to one outcome. The shared pointer keeps the manager alive until that
// outcome has been recorded.
AttemptRecord::AttemptRecord(std::shared_ptr<AddressManager> manager, SocketAddress addr)
    : manager_(std::move(manager)), addr_(addr) {}

AttemptRecord::~AttemptRecord() {
  // Covers attempts that end without a verdict, such as a cancelled coroutine or an exception, so
  // that in_flight does not stay raised.
  if (!ended_) manager_->record_abandoned(addr_);
}

void AttemptRecord::success() {
  // Set so that the destructor does not report the attempt a second time. Neither success() nor
  // failure() tests the flag, so call just one of them, once.
  ended_ = true;
  manager_->record_success(addr_);
}

void AttemptRecord::failure() {
  ended_ = true;
  manager_->record_failure(addr_);
}

}  // namespace kiv_sdk::address
