/*
 * Turns a list of weighted addresses into entries that carry a hash and a running weight sum, and
 * picks one of them per call. Setting or removing addresses recomputes the sums under the write
 * lock, because the random pick searches them. The rendezvous pick instead scores each entry from
 * its stored hash, the bucket, the key and the seed, so its answer does not depend on list order.
 * The free functions supply the hashing and the strict address order that settles ties.
 */
#include "kiv_sdk/address/selector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace kiv_sdk::address {
namespace {

// One generator per thread: picks hold just a shared lock, so a common generator would be a data
// race.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Each step can be undone (a shift-xor or an odd multiplier), so different inputs give different
// outputs and equal scores by z need equal address hashes.
std::uint64_t mix(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

// IEEE total order of doubles (finite scores and infinities here).
bool total_order_less(double a, double b) {
  auto key = [](double d) {
    std::int64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    // For negative values the bits below the sign are flipped, so a larger magnitude gives a
    // smaller key; -0.0 becomes -1, just below the 0 of +0.0.
    return bits < 0 ? static_cast<std::int64_t>(~static_cast<std::uint64_t>(bits) | (1ULL << 63))
                    : bits;
  };
  return key(a) < key(b);
}

}  // namespace

bool address_less(const SocketAddress& a, const SocketAddress& b) {
  const auto& x = a.address();
  const auto& y = b.address();
  if (x.is_v4() != y.is_v4()) return x.is_v4();
  if (x.is_v4()) {
    if (x.to_v4().to_uint() != y.to_v4().to_uint())
      return x.to_v4().to_uint() < y.to_v4().to_uint();
    return a.port() < b.port();
  }
  const auto xb = x.to_v6().to_bytes();
  const auto yb = y.to_v6().to_bytes();
  if (xb != yb) return xb < yb;
  if (a.port() != b.port()) return a.port() < b.port();
  // Without the scope id, two link-local endpoints on different interfaces would count as one key
  // in ordered containers.
  return x.to_v6().scope_id() < y.to_v6().scope_id();
}

std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t h) {
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would otherwise sign-extend and flip the upper 56
    // bits too.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The scope id is not hashed, so endpoints differing in it alone tie in the rendezvous pick and
// address_less decides.
std::uint64_t address_hash(const SocketAddress& addr) {
  std::string bytes;
  if (addr.address().is_v4()) {
    bytes.push_back(4);
    for (const auto b : addr.address().to_v4().to_bytes()) bytes.push_back(static_cast<char>(b));
  } else {
    bytes.push_back(6);
    for (const auto b : addr.address().to_v6().to_bytes()) bytes.push_back(static_cast<char>(b));
  }
  bytes.push_back(static_cast<char>(addr.port() >> 8));
  bytes.push_back(static_cast<char>(addr.port() & 0xff));
  return fnv1a64(bytes);
}

// With a drawn seed, two selectors may send the same key to different addresses; pass a seed for a
// repeatable table.
AddressSelector::AddressSelector(std::uint64_t min_addresses)
    : AddressSelector(min_addresses, thread_rng()()) {}

AddressSelector::AddressSelector(std::uint64_t min_addresses, std::uint64_t seed)
    : min_addresses_(min_addresses), seed_(seed) {}

// The caller holds the write lock. Weights 1, 0, 3 give sums 1, 1, 4.
void AddressSelector::rebuild_cumulative() {
  total_weight_ = 0;
  for (auto& entry : entries_) {
    total_weight_ += entry.item.weight;
    entry.cumulative_weight = total_weight_;
  }
}

void AddressSelector::set_addresses(std::vector<AddressItem> items) {
  // A list of zeros is not uniform; the picks recognise it by its total weight of 0.
  const bool uniform = !items.empty() && items.front().weight != 0 &&
                       std::ranges::all_of(items, [&](const AddressItem& i) {
                         return i.weight == items.front().weight;
                       });
  std::ranges::shuffle(items, thread_rng());
  std::vector<Entry> entries;
  entries.reserve(items.size());
  for (auto& item : items) {
    // Hashed before the item is moved into its entry, and before the lock, so that picks wait for
    // the swap and the sums alone.
    const std::uint64_t hash = address_hash(item.addr);
    entries.push_back(Entry{std::move(item), hash, 0});
  }
  std::unique_lock lock(mutex_);
  uniform_ = uniform;
  entries_ = std::move(entries);
  rebuild_cumulative();
}

std::optional<AddressItem> AddressSelector::pick_random() const {
  std::shared_lock lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  if (total_weight_ == 0) {
    std::uniform_int_distribution<std::size_t> any(0, entries_.size() - 1);
    return entries_[any(thread_rng())].item;
  }
  std::uniform_int_distribution<std::uint64_t> draw(0, total_weight_ - 1);
  const std::uint64_t r = draw(thread_rng());
  // Finds the first sum above r: with sums 1, 1, 4, r = 0 gives the first entry and 1 to 3 the
  // third. The last sum is the total, which exceeds r, so the search cannot miss.
  const auto it = std::ranges::upper_bound(entries_, r, {}, &Entry::cumulative_weight);
  return it->item;
}

std::optional<AddressItem> AddressSelector::pick_rendezvous(std::string_view bucket,
                                                            std::string_view key) const {
  std::shared_lock lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  // With equal weights z alone ranks the entries, which saves the logarithm.
  const bool by_hash_alone = uniform_ || total_weight_ == 0;
  std::uint64_t h = fnv1a64(bucket);
  h = fnv1a64(std::string_view("\0", 1), h);
  h = fnv1a64(key, h) ^ seed_;
  const Entry* best = nullptr;
  double best_score = 0;
  for (const auto& entry : entries_) {
    const std::uint64_t z = mix(entry.address_hash ^ h);
    double score;
    if (by_hash_alone) {
      score = static_cast<double>(z);
    } else {
      if (entry.item.weight == 0) continue;
      // Adding 1 keeps the logarithm finite for z = 0. At unit 0.5 a weight of 100 scores about
      // 144 and a weight of 50 about 72.
      const double unit = (static_cast<double>(z) + 1.0) * 0x1p-64;
      score = entry.item.weight / -std::log(unit);
    }
    // Ties (and equal z in the uniform case) go to the greater address, and a
    // later entry wins when equal.
    if (best == nullptr || total_order_less(best_score, score) ||
        (!total_order_less(score, best_score) && !address_less(entry.item.addr, best->item.addr))) {
      best = &entry;
      best_score = score;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->item;
}

// Returns false both at the minimum size and for an unknown address. The uniform flag can stay,
// since equal weights remain equal after a removal.
bool AddressSelector::remove(const SocketAddress& addr) {
  std::unique_lock lock(mutex_);
  if (entries_.size() <= min_addresses_) return false;
  const auto it = std::ranges::find_if(entries_, [&](const Entry& e) {
    // The scope test runs after the endpoints compare equal, so the entry is IPv6 as well and
    // to_v6 does not throw.
    return e.item.addr == addr &&
           (!addr.address().is_v6() ||
            e.item.addr.address().to_v6().scope_id() == addr.address().to_v6().scope_id());
  });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  // Entries behind the erased one still count its weight in their sums.
  rebuild_cumulative();
  return true;
}

std::vector<AddressItem> AddressSelector::snapshot() const {
  std::shared_lock lock(mutex_);
  std::vector<AddressItem> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.item);
  return out;
}

bool AddressSelector::is_empty() const {
  std::shared_lock lock(mutex_);
  return entries_.empty();
}

bool AddressSelector::is_uniform() const {
  std::shared_lock lock(mutex_);
  return uniform_;
}

std::uint64_t AddressSelector::total_weight() const {
  std::shared_lock lock(mutex_);
  return total_weight_;
}

}  // namespace kiv_sdk::address
