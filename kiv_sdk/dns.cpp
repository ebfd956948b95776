/*
 * Resolves a host, reorders the addresses and returns them as endpoints with port 0.
 */
#include "kiv_sdk/dns.h"

#include <algorithm>

namespace kiv_sdk::dns {

std::vector<boost::asio::ip::address> order_addresses(
    std::vector<boost::asio::ip::address> addresses, std::mt19937_64& random) {
  if (addresses.empty()) return addresses;
  const bool first_v4 = addresses.front().is_v4();
  // For v6, v4, v6 this puts both v6 addresses before `other` and the v4 after it. Shuffling the
  // two sides separately keeps the families from mixing.
  const auto other = std::stable_partition(addresses.begin(), addresses.end(),
                                           [&](const auto& a) { return a.is_v4() == first_v4; });
  std::shuffle(addresses.begin(), other, random);
  std::shuffle(other, addresses.end(), random);
  return addresses;
}

boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>
SystemResolver::resolve(std::string host) {
  auto resolved = co_await platform::http::resolve_host(std::move(host));
  if (!resolved) co_return std::unexpected(resolved.error().to_string());
  // One engine per thread needs no lock. It is fetched after the co_await, with no suspension
  // before its use.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::vector<boost::asio::ip::tcp::endpoint> out;
  for (const auto& address : order_addresses(std::move(*resolved), random)) {
    out.emplace_back(address, 0);  // the client connects on the URL's port
  }
  co_return out;
}

}  // namespace kiv_sdk::dns
