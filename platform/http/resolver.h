// Name resolution for the HTTP client and the SDKs' DNS caches: one
// asynchronous resolver, and the hook through which a caller chooses the
// addresses a new connection tries.
#pragma once

#include "platform/http/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform::http {

// `localhost`, `*.localhost` (with or without a final dot) go to the loopback
// addresses and IP literals to themselves, without a query; every other name
// goes through the system's hosts file and name servers, on the process's
// NameQueryPool (a cancelled caller leaves nothing behind on its own context).
// The answer keeps the system's order, holds each address once and is never
// empty on success.
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, Error>> resolve_host(
    std::string host);

// The answer for names that need no query, or nothing.
std::optional<std::vector<boost::asio::ip::address>> resolve_without_query(std::string_view host);

// The hook: given the URL's host, the addresses to try in order. The client
// connects to each address on the URL's port (a port in the answer is ignored),
// so one cache can serve every port of a host. An error text fails the
// connection attempt with ErrorKind::Resolve and that text.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual boost::asio::awaitable<
      std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>
  resolve(std::string host) = 0;
};

// "1.2.3.4:80", "[::1]:443".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// The default path as a hook, for callers that want to wrap it.
class SystemResolver final : public Resolver {
 public:
  explicit SystemResolver(std::uint16_t port = 0) : port_(port) {}
  boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>
  resolve(std::string host) override;

 private:
  std::uint16_t port_;
};

}  // namespace platform::http
