/*
 * Looks up a host name and returns its addresses as endpoints with port 0, in an order that
 * changes from lookup to lookup. Each successful lookup takes a number from a process-wide
 * counter, mixes it with the host, the addresses, the time and a per-thread key into a seed, and
 * uses that seed to shuffle IPv4 and IPv6 addresses separately.
 */
#include "orv_pel_sdk/dns.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <random>

namespace orv_pel_sdk::dns {

namespace {

// Gives each successful lookup its own number, so two lookups of one host within the same clock
// tick still differ in this input.
std::atomic<std::uint64_t> g_resolutions{0};

// The step added to the state is odd, so the state passes through all 2^64 values before
// repeating, whatever the seed.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

void shuffle(std::vector<boost::asio::ip::tcp::endpoint>& list, SplitMix64& rng) {
  for (std::size_t n = list.size(); n >= 2; --n) {
    // The draw may pick n - 1 itself, which leaves the element where it is; excluding it would
    // rule out some orders. Lists of zero or one entry draw nothing.
    const std::size_t j = static_cast<std::size_t>(rng.next() % n);
    std::swap(list[n - 1], list[j]);
  }
}

// A keyed mix of the lookup's inputs; the per-thread random key makes the
// order unpredictable across processes, which is all the callers need.
std::uint64_t seed_for(const std::string& host,
                       const std::vector<boost::asio::ip::tcp::endpoint>& addresses,
                       std::uint64_t counter) {
  // The multiplication copies a 32-bit draw into both halves of the key, and the second draw then
  // changes the low half. Incrementing the key on each call gives every lookup on this thread a
  // different start.
  thread_local std::uint64_t key = std::random_device{}() * 0x100000001ull ^ std::random_device{}();
  SplitMix64 mix(key++);
  std::uint64_t h = mix.next() ^ std::hash<std::string>{}(host);
  h = SplitMix64(h ^ addresses.size()).next();
  for (const auto& a : addresses) {
    h = SplitMix64(h ^ std::hash<std::string>{}(a.address().to_string())).next();
  }
  h = SplitMix64(h ^ counter).next();
  const auto now = static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count());
  return SplitMix64(h ^ now).next();
}

}  // namespace

void shuffle_within_families(std::vector<boost::asio::ip::tcp::endpoint>& addresses,
                             std::uint64_t seed) {
  std::vector<boost::asio::ip::tcp::endpoint> v4, v6;
  for (const auto& a : addresses) (a.address().is_v4() ? v4 : v6).push_back(a);
  SplitMix64 rng(seed);
  shuffle(v4, rng);
  shuffle(v6, rng);
  std::size_t i4 = 0, i6 = 0;
  // The family is read from the old entry before it is overwritten. Each list holds as many
  // entries as its family has positions, so neither index can run past the end.
  for (auto& a : addresses) a = a.address().is_v4() ? v4[i4++] : v6[i6++];
}

boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>
ShufflingResolver::resolve(std::string host) {
  auto found = co_await platform::http::resolve_host(host);
  if (!found) co_return std::unexpected(found.error().message);
  std::vector<boost::asio::ip::tcp::endpoint> addresses;
  addresses.reserve(found->size());
  for (const auto& address : *found) addresses.emplace_back(address, 0);
  const std::uint64_t counter = g_resolutions.fetch_add(1);
  // A single address has no order to change, so the seed is not computed, though the counter has
  // already advanced.
  if (addresses.size() >= 2) shuffle_within_families(addresses, seed_for(host, addresses, counter));
  co_return addresses;
}

}  // namespace orv_pel_sdk::dns
