// The host-name resolver of the internal SDK's HTTP client: every connection
// attempt asks the system afresh (hosts file and name servers), no cache, and
// the answer is shuffled so that connections spread over a host's addresses
// while the family of the system's first answer stays first.
#pragma once

#include <random>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/http/resolver.h"

namespace kiv_sdk::dns {

// The addresses of the first address's family, then the others, each group
// shuffled with `random`.
std::vector<boost::asio::ip::address> order_addresses(
    std::vector<boost::asio::ip::address> addresses, std::mt19937_64& random);

class SystemResolver final : public platform::http::Resolver {
 public:
  boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>
  resolve(std::string host) override;
};

}  // namespace kiv_sdk::dns
