/*
 * Turns host names into addresses, by rule where possible and by query otherwise. IP literals and
 * localhost names are answered on the spot; resolve_host passes other names to the process's
 * NameQueryPool. SystemResolver offers the same path as a hook, adding its port to each address
 * and reducing an error to its text.
 */
#include "platform/http/resolver.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/http/name_query_pool.h"

namespace platform::http {
namespace asio = boost::asio;
using asio::ip::address;

namespace {

bool is_localhost_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  auto lower_ends_with = [&](std::string_view suffix) {
    if (host.size() < suffix.size()) return false;
    const auto tail = host.substr(host.size() - suffix.size());
    // Only the host's side is folded to lower case, so the suffix must be given in lower case.
    return std::ranges::equal(
        tail, suffix, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
  };
  // The name is "localhost" itself or has a dot right before it: "notlocalhost" has 12 characters
  // and a 't' at index 2, so it fails.
  return lower_ends_with("localhost") && (host.size() == 9 || host[host.size() - 10] == '.');
}

}  // namespace

std::optional<std::vector<address>> resolve_without_query(std::string_view host) {
  // make_address takes IPv6 text without the brackets a URL puts around it.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(std::string(host), ec);
  if (!ec) return std::vector<address>{literal};
  if (is_localhost_name(host)) {
    return std::vector<address>{asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::vector<address>, Error>> resolve_host(std::string host) {
  if (host.empty()) co_return std::unexpected(Error{ErrorKind::Resolve, "empty host name"});
  // Answering here keeps literals and localhost names off the query pool.
  if (auto direct = resolve_without_query(host)) co_return std::move(*direct);
  co_return co_await NameQueryPool::process().resolve(std::move(host));
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>>
SystemResolver::resolve(std::string host) {
  auto addresses = co_await resolve_host(std::move(host));
  if (!addresses) co_return std::unexpected(std::move(addresses.error().message));
  std::vector<asio::ip::tcp::endpoint> out;
  out.reserve(addresses->size());
  for (const auto& a : *addresses) out.emplace_back(a, port_);
  co_return out;
}

}  // namespace platform::http
