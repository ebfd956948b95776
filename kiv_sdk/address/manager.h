// The server addresses of one internal SDK client without a fixed endpoint:
// where they come from (static list, consul-style lookup, bucket name
// service), their statistics, refreshes on demand, and taking failing or
// poorly answering addresses out of service.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dravik_sd/cached_client.h"
#include "kiv_sdk/address/selector.h"
#include "kiv_sdk/config.h"
#include "kiv_sdk/qel.h"
#include "orv_kiv_sdk/error.h"

namespace kiv_sdk::address {

struct StaticSource {
  std::vector<SocketAddress> addresses;
};
struct ConsulSource {
  std::string service_name;
  std::optional<std::string> service_suffix;
  std::optional<std::string> cluster;
  std::optional<std::string> address_family;
};
struct QelSource {
  std::shared_ptr<qel::QelClient> client;
};
using AddressSource = std::variant<StaticSource, ConsulSource, QelSource>;

KivResult<AddressSource> make_address_source(
    bool use_qel, const config::ClientConfig& config, const std::string& bucket,
    std::shared_ptr<dravik_sd::cached_client::CachedClient> discovery);

struct AddressStats {
  std::uint64_t attempts = 0;
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  std::uint32_t consecutive_failures = 0;
  // Attempts picked whose outcome is not known yet; the score leaves them out.
  std::uint64_t in_flight = 0;
};

struct AddressLess {
  bool operator()(const SocketAddress& a, const SocketAddress& b) const {
    return address_less(a, b);
  }
};

class AddressPool {
 public:
  void insert_addresses(const std::vector<SocketAddress>& addresses);
  // Success percentage of the attempts that have ended; 100 without one.
  std::uint32_t score(const SocketAddress& addr) const;
  void record_attempt(const SocketAddress& addr);
  void record_success(const SocketAddress& addr);
  // The new count of consecutive failures.
  std::uint32_t record_failure(const SocketAddress& addr);
  // An attempt that ended without an outcome: scored as one without success.
  void record_abandoned(const SocketAddress& addr);
  void reset_consecutive_failures(const SocketAddress& addr);
  std::optional<AddressStats> stats(const SocketAddress& addr) const;

 private:
  static void end_attempt(AddressStats& s);

  mutable std::shared_mutex mutex_;
  std::map<SocketAddress, AddressStats, AddressLess> stats_;
};

class AddressManager {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = dravik_sd::consul::NowFn;

  static constexpr std::chrono::seconds kRefreshInterval{10};
  static constexpr std::chrono::seconds kBlockTtl{60};
  static constexpr std::uint64_t kMinAddresses = 1;
  static constexpr std::uint32_t kFailureThreshold = 3;
  static constexpr std::uint32_t kScoreThreshold = 80;
  static constexpr std::uint32_t kDefaultWeight = 100;

  // Performs the first refresh; an empty first list is "No addresses available".
  static boost::asio::awaitable<KivResult<std::shared_ptr<AddressManager>>> create(
      AddressSource source, bool rendezvous,
      std::shared_ptr<dravik_sd::cached_client::CachedClient> discovery, NowFn now = {});

  static boost::asio::awaitable<KivResult<std::vector<AddressItem>>> refresh(
      AddressSource source, std::shared_ptr<dravik_sd::cached_client::CachedClient> discovery);

  bool needs_refresh() const;
  // One address for one attempt; may refresh first (a failed refresh keeps the
  // addresses held before).
  boost::asio::awaitable<std::optional<SocketAddress>> select_address(
      std::optional<std::string> bucket, std::string key);
  void record_success(const SocketAddress& addr);
  void record_failure(const SocketAddress& addr);
  void record_abandoned(const SocketAddress& addr);

  const AddressSelector& selector() const { return *selector_; }
  const AddressPool& pool() const { return *pool_; }
  bool is_blocked(const SocketAddress& addr) const;

  AddressManager(AddressSource source, bool rendezvous,
                 std::shared_ptr<dravik_sd::cached_client::CachedClient> discovery, NowFn now,
                 std::vector<AddressItem> first);

 private:
  void rebuild(const std::vector<AddressItem>& refreshed);

  const AddressSource source_;
  const bool rendezvous_;
  std::shared_ptr<dravik_sd::cached_client::CachedClient> discovery_;
  NowFn now_;
  std::unique_ptr<AddressSelector> selector_;
  std::unique_ptr<AddressPool> pool_;
  mutable std::shared_mutex removed_mutex_;
  std::set<SocketAddress, AddressLess> removed_;  // under removed_mutex_
  mutable std::mutex refresh_mutex_;
  std::map<SocketAddress, Clock::time_point, AddressLess> blocked_;  // under refresh_mutex_
  Clock::time_point last_refresh_;                                   // under refresh_mutex_
};

// One attempt on an address picked by `select_address`, until its outcome is
// recorded. An attempt whose task ends first (cancelled, or unwound) is
// recorded as abandoned, so that it does not stay in flight for ever.
class AttemptRecord {
 public:
  AttemptRecord(std::shared_ptr<AddressManager> manager, SocketAddress addr);
  ~AttemptRecord();
  AttemptRecord(const AttemptRecord&) = delete;
  AttemptRecord& operator=(const AttemptRecord&) = delete;

  void success();
  void failure();

 private:
  std::shared_ptr<AddressManager> manager_;
  SocketAddress addr_;
  bool ended_ = false;
};

}  // namespace kiv_sdk::address
