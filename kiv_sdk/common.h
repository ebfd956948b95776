// The internal SDK's entry into the cached discovery client: the endpoints of
// one discovered service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dravik_sd/cached_client.h"
#include "orv_kiv_sdk/error.h"

namespace kiv_sdk::common {

using dravik_sd::consul::Endpoint;

// Empty suffix or cluster count as absent; the family text is "v4", "v6" or
// "dual-stack" exactly, anything else leaves the environment's choice.
boost::asio::awaitable<KivResult<std::vector<std::shared_ptr<const Endpoint>>>> discover_service(
    std::shared_ptr<dravik_sd::cached_client::CachedClient> client, std::string name,
    std::string suffix, std::optional<std::string> cluster,
    std::optional<std::string> address_family);

}  // namespace kiv_sdk::common
