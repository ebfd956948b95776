#include "platform/http/resolver.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace platform::http {
namespace asio = boost::asio;
using asio::ip::address;

namespace {

bool is_localhost_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  auto lower_ends_with = [&](std::string_view suffix) {
    if (host.size() < suffix.size()) return false;
    const auto tail = host.substr(host.size() - suffix.size());
    return std::ranges::equal(
        tail, suffix, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
  };
  return lower_ends_with("localhost") && (host.size() == 9 || host[host.size() - 10] == '.');
}

}  // namespace

std::optional<std::vector<address>> resolve_without_query(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(std::string(host), ec);
  if (!ec) return std::vector<address>{literal};
  if (is_localhost_name(host)) {
    return std::vector<address>{asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
  }
  return std::nullopt;
}

namespace {

// A system query cannot be abandoned once it has started, so it runs as a task
// of its own and the caller waits on a timer that the task cancels when done;
// a caller that is cancelled or times out leaves the query to finish alone.
struct PendingQuery {
  explicit PendingQuery(const asio::any_io_executor& executor)
      : wake(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  std::optional<std::expected<std::vector<address>, Error>> result;
};

std::expected<std::vector<address>, Error> answer_of(
    const std::string& host, const boost::system::error_code& ec,
    const asio::ip::tcp::resolver::results_type& results) {
  if (ec) {
    return std::unexpected(Error{kind_of(ec, ErrorKind::Resolve),
                                 fmt::format("failed to resolve {}: {}", host, os_error_text(ec))});
  }
  std::vector<address> out;
  for (const auto& entry : results) {
    const auto addr = entry.endpoint().address();
    if (std::ranges::find(out, addr) == out.end()) out.push_back(addr);
  }
  if (out.empty()) {
    return std::unexpected(Error{ErrorKind::Resolve, fmt::format("no address for {}", host)});
  }
  return out;
}

asio::awaitable<void> run_query(std::shared_ptr<PendingQuery> pending, std::string host) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(
      host, "0", asio::ip::tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
  pending->result = answer_of(host, ec, results);
  pending->wake.cancel();
}

}  // namespace

asio::awaitable<std::expected<std::vector<address>, Error>> resolve_host(std::string host) {
  if (host.empty()) co_return std::unexpected(Error{ErrorKind::Resolve, "empty host name"});
  if (auto direct = resolve_without_query(host)) co_return std::move(*direct);
  auto executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingQuery>(executor);
  asio::co_spawn(executor, run_query(pending, host), asio::detached);
  co_await pending->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!pending->result) {
    co_return std::unexpected(
        Error{ErrorKind::Cancelled, fmt::format("resolving {} was cancelled", host)});
  }
  co_return std::move(*pending->result);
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
