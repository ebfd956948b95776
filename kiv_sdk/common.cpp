/*
 * Looks up a service's endpoints through a cached discovery client. The optional filters are
 * turned into a lookup key, and a failed lookup becomes a client error carrying the lookup's own
 * text.
 */
#include "kiv_sdk/common.h"

namespace kiv_sdk::common {

boost::asio::awaitable<KivResult<std::vector<std::shared_ptr<const Endpoint>>>> discover_service(
    std::shared_ptr<dravik_sd::cached_client::CachedClient> client, std::string name,
    std::string suffix, std::optional<std::string> cluster,
    std::optional<std::string> address_family) {
  using dravik_sd::consul::AddressFamily;
  dravik_sd::cached_client::LookupKey key{std::move(name), std::nullopt, std::nullopt,
                                          std::nullopt};
  // An empty suffix, like an empty cluster, leaves its field unset, so the key holds no value
  // instead of an empty string.
  if (!suffix.empty()) key.service_suffix = std::move(suffix);
  if (cluster && !cluster->empty()) key.cluster = std::move(*cluster);
  // An absent or unrecognised family matches none of the three and leaves addr_family unset; it is
  // not an error.
  if (address_family == "dual-stack") key.addr_family = AddressFamily::DualStack;
  if (address_family == "v4") key.addr_family = AddressFamily::V4;
  if (address_family == "v6") key.addr_family = AddressFamily::V6;
  auto result = co_await client->lookup(std::move(key));
  if (!result) co_return std::unexpected(KivError::client_error(result.error().display()));
  co_return (*result)->endpoints;
}

}  // namespace kiv_sdk::common
