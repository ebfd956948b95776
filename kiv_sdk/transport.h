// The last step of every internal object-store request: which server receives
// it (fixed endpoint, static address list or discovered addresses), the URL,
// the exchange, and the outcome reported back to the address statistics.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/address/manager.h"
#include "kiv_sdk/config.h"
#include "kiv_sdk/request.h"
#include "orv_kiv_sdk/error.h"
#include "platform/http/client.h"

namespace kiv_sdk::transport {

// "{scheme}://{bucket}.{host}/{key}" for the regional service domains, else
// "{scheme}://{host}/{bucket}/{key}"; the key percent-encoded keeping "/".
std::string build_url(std::string_view scheme, std::string_view host, std::string_view bucket,
                      std::string_view key);

// The ";"-separated socket addresses of "TEST_KIVAPI_ADDR"; pieces that do not
// parse are dropped.
std::vector<address::SocketAddress> parse_static_addresses(std::string_view text);

// "ip:port" or "[ipv6]:port".
std::optional<address::SocketAddress> parse_socket_address(std::string_view text);

class Transport {
 public:
  static boost::asio::awaitable<KivResult<std::shared_ptr<Transport>>> create(
      std::shared_ptr<const config::ClientConfig> config, std::string bucket,
      config::EnvReader env = config::read_env);

  // One attempt. Any status is a response (and a success of the address).
  // `never_connected`, when given, is set when the attempt failed before a
  // connection existed: nothing of the request left this client.
  boost::asio::awaitable<KivResult<platform::http::Response>> send(
      Method method, StringMap headers, std::unique_ptr<platform::bytes::ByteStream> body,
      std::optional<std::string> bucket, std::string key, std::optional<StringMap> query,
      bool* never_connected = nullptr);

  const std::shared_ptr<address::AddressManager>& address_manager() const { return manager_; }

  Transport(std::shared_ptr<platform::http::Client> http,
            std::shared_ptr<const config::ClientConfig> config,
            std::shared_ptr<address::AddressManager> manager);

 private:
  std::shared_ptr<platform::http::Client> http_;
  std::shared_ptr<const config::ClientConfig> config_;
  std::shared_ptr<address::AddressManager> manager_;
  // The fixed endpoint without trailing slashes: the URL adds "/" before the path.
  std::string endpoint_;
};

}  // namespace kiv_sdk::transport
