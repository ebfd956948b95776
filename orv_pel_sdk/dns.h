// The file-space clients' host-name resolver: a fresh lookup on every new
// connection, the addresses shuffled within each address family so that
// connections spread over the service's hosts.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/http/resolver.h"

namespace orv_pel_sdk::dns {

class ShufflingResolver final : public platform::http::Resolver {
 public:
  boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>
  resolve(std::string host) override;
};

// Reorders in place: each position keeps its family, the addresses of one
// family are permuted by a splitmix64-driven Fisher-Yates shuffle (IPv4 first).
void shuffle_within_families(std::vector<boost::asio::ip::tcp::endpoint>& addresses,
                             std::uint64_t seed);

}  // namespace orv_pel_sdk::dns
