// The addresses in service for one address manager and the choice of one per
// request: weighted random, or weighted rendezvous hashing of bucket and key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "dravik_sd/consul/lookup.h"

namespace kiv_sdk::address {

using SocketAddress = boost::asio::ip::tcp::endpoint;

struct AddressItem {
  SocketAddress addr;
  std::shared_ptr<const dravik_sd::consul::Endpoint> instance;
  std::uint32_t weight = 0;
};

// IPv4 before IPv6; then address, port (and scope id for IPv6).
bool address_less(const SocketAddress& a, const SocketAddress& b);
// FNV-1a 64 over the family byte, the address bytes and the port (big-endian).
std::uint64_t address_hash(const SocketAddress& addr);
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t h = 0xcbf29ce484222325ULL);

// Thread-safe: picks share a read lock, changes take the write lock.
// Entries of weight 0 are never picked while another entry weighs more; when
// every entry weighs 0 the picks treat them all alike, since refusing would
// leave requests without an address while the list, not being empty, is not
// refreshed.
class AddressSelector {
 public:
  explicit AddressSelector(std::uint64_t min_addresses);
  AddressSelector(std::uint64_t min_addresses, std::uint64_t seed);

  void set_addresses(std::vector<AddressItem> items);
  std::optional<AddressItem> pick_random() const;
  std::optional<AddressItem> pick_rendezvous(std::string_view bucket, std::string_view key) const;
  bool remove(const SocketAddress& addr);
  std::vector<AddressItem> snapshot() const;
  bool is_empty() const;
  bool is_uniform() const;
  std::uint64_t total_weight() const;

 private:
  struct Entry {
    AddressItem item;
    std::uint64_t address_hash = 0;
    std::uint64_t cumulative_weight = 0;
  };
  void rebuild_cumulative();

  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
  const std::uint64_t min_addresses_;
  const std::uint64_t seed_;
  // Sums of 32-bit weights in 64 bits never wrap.
  std::uint64_t total_weight_ = 0;
  bool uniform_ = false;
};

}  // namespace kiv_sdk::address
